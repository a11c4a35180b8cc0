// Reading a list answer as it arrives. A list of 10,000 items is about 10 MB of JSON, which
// the web view receives in many small chunks: its rows are parsed in batches while the rest is
// still on the way, so that when the last chunk is in only the last batch is left to parse.
//
// The answer is a list of records, or an object whose `changed` holds them (list_media's two
// forms). Every record is a flat object whose first member is "id", so `},{"id":` stands only
// between two records: a quote inside a text is always written \", never bare.
type Row = Record<string, unknown>;
type ListAnswer = Row[] | { changed: Row[] };

const rowsStart = '[{"id":';
const rowSeparator = '},{"id":';
// Text gathered before a batch of rows is parsed: few parse calls, each a small share of the whole.
const batchChars = 1 << 16;

export async function readListAnswer(body: ReadableStream<Uint8Array>): Promise<ListAnswer> {
  const reader = body.getReader();
  const decoder = new TextDecoder();
  // The text before the first row (up to and with its "["), once seen; the text not parsed yet.
  let head: string | null = null;
  let pending = "";
  const rows: Row[] = [];
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    pending += decoder.decode(value, { stream: true });
    if (head === null) {
      const at = pending.indexOf(rowsStart);
      if (at < 0) continue;
      head = pending.slice(0, at + 1);
      pending = pending.slice(at + 1);
    }
    if (pending.length < batchChars) continue;
    const cut = pending.lastIndexOf(rowSeparator);
    if (cut < 0) continue;
    for (const row of JSON.parse(`[${pending.slice(0, cut + 1)}]`) as Row[]) rows.push(row);
    pending = pending.slice(cut + 2);
  }
  // The rows left, and everything after them, are parsed with the text before them.
  const answer = JSON.parse((head ?? "") + pending + decoder.decode()) as ListAnswer;
  if (rows.length === 0) return answer;
  if (Array.isArray(answer)) return rows.concat(answer);
  return { ...answer, changed: rows.concat(answer.changed) };
}
