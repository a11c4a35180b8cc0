// Reading a list answer as it arrives. A list of 10,000 items is about 10 MB of JSON as records,
// which the web view receives in many small chunks: its rows are parsed in batches while the rest
// is still on the way, so that when the last chunk is in only the last batch is left to parse.
//
// The answer is a list of records, or an object whose `changed` holds them (list_media's two
// forms). Every record is a flat object whose first member is "id", so `},{"id":` stands only
// between two records: a quote inside a text is always written \", never bare. Asked with
// `rowValues`, the object's rows are arrays of values in the order of its `columns`, each
// beginning with its id, so `],["` stands only between two rows, and its `next` comes before the
// rows. A value the same as the one above it (the row before's) is written `true`, one the same as
// the one before it in its row `false` (no member is ever a boolean): about 60 % less text than
// records. The rows are made records again here, `next` is put back last, and the answer is the
// one the records would have given.
type Row = Record<string, unknown>;
type ListAnswer = Row[] | { changed: Row[] };

interface RowForm {
  start: string; // the text the rows begin with, from the first row's opening on
  rowsAt: number; // where in `start` the rows begin
  separator: string; // the text between two rows, from the end of the first on
}
const records: RowForm = { start: '[{"id":', rowsAt: 1, separator: '},{"id":' };
const values: RowForm = { start: '"changed":[["', rowsAt: 11, separator: '],["' };

// Text gathered before a batch of rows is parsed: few parse calls, each a small share of the whole.
const batchChars = 1 << 16;

// Arrays of values made records, their members in the order of `columns`, one batch after the
// other: a row's repeated values are read from the row above, the last of the batch before. Each
// record is made by one object literal written for these columns (their names as JSON string
// literals): the engine makes it at once in its final shape, where setting the members one by
// one by name took seven times as long (15 ms for 10,000 records of 29 members).
function recordMaker(columns: string[]): (rows: unknown[][]) => Row[] {
  const members = columns.map((column, index) => `${JSON.stringify(column)}: row[${index}]`);
  const record = new Function("row", `return { ${members.join(", ")} };`) as (row: unknown[]) => Row;
  let above: unknown[] = [];
  return (rows) =>
    rows.map((row) => {
      for (let index = 0; index < row.length; index += 1) {
        const value = row[index];
        if (value === true) row[index] = above[index];
        else if (value === false) row[index] = row[index - 1];
      }
      above = row;
      return record(row);
    });
}

// `onNext` hears the answer's `next` as soon as the text before the rows is in (rows as values).
export async function readListAnswer(
  body: ReadableStream<Uint8Array>,
  onNext?: (next: string | null) => void,
): Promise<ListAnswer> {
  const reader = body.getReader();
  const decoder = new TextDecoder();
  // The text before the first row, once seen, and the form of the rows; the text not parsed yet.
  let head: string | null = null;
  let form = records;
  let recordsOf: ((rows: unknown[][]) => Row[]) | null = null;
  let pending = "";
  const rows: Row[] = [];
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    pending += decoder.decode(value, { stream: true });
    if (head === null) {
      const found = [records, values]
        .map((candidate) => ({ candidate, at: pending.indexOf(candidate.start) }))
        .find(({ at }) => at >= 0);
      if (!found) continue;
      form = found.candidate;
      const end = found.at + form.rowsAt;
      head = pending.slice(0, end);
      pending = pending.slice(end);
      if (form === values) {
        const before = JSON.parse(`${head}]}`) as { columns: string[]; next?: string | null };
        recordsOf = recordMaker(before.columns);
        onNext?.(before.next ?? null);
      }
    }
    if (pending.length < batchChars) continue;
    const cut = pending.lastIndexOf(form.separator);
    if (cut < 0) continue;
    const batch = JSON.parse(`[${pending.slice(0, cut + 1)}]`) as unknown[];
    for (const row of recordsOf ? recordsOf(batch as unknown[][]) : (batch as Row[])) rows.push(row);
    pending = pending.slice(cut + 2);
  }
  // The rows left, and everything after them, are parsed with the text before them.
  const answer = JSON.parse((head ?? "") + pending + decoder.decode()) as
    | Row[]
    | { columns?: string[]; changed: unknown[] };
  if (Array.isArray(answer)) return rows.length === 0 ? answer : rows.concat(answer);
  if (!("columns" in answer)) {
    const changed = answer.changed as Row[];
    return { ...answer, changed: rows.length === 0 ? changed : rows.concat(changed) };
  }
  const { columns: named, next, ...rest } = answer as { columns: string[]; next?: unknown; changed: unknown[] };
  const last = (recordsOf ?? recordMaker(named))(rest.changed as unknown[][]);
  return { ...rest, changed: rows.concat(last), ...(next === undefined ? {} : { next }) };
}

// The parts of a list from the place `after` on, in order: each part is asked for as soon as the
// one before names where it ends (before its rows have arrived), so that the core reads a part
// while the one before it is still on its way. `ask` fetches the part that starts at a place.
export async function* readListParts(
  ask: (after: string) => Promise<ReadableStream<Uint8Array>>,
  after: string,
): AsyncGenerator<ListAnswer> {
  const start = (place: string) => {
    let told: (next: string | null) => void = () => undefined;
    const nextPlace = new Promise<string | null>((resolve) => (told = resolve));
    const answer = ask(place).then((body) => readListAnswer(body, told));
    // An answer whose `next` comes after its rows names it when it is whole.
    answer.then(
      (whole) => told(Array.isArray(whole) ? null : (((whole as { next?: string | null }).next) ?? null)),
      () => told(null),
    );
    return { answer, nextPlace };
  };
  let current = start(after);
  let following: ReturnType<typeof start> | null = null;
  try {
    for (;;) {
      const next = await current.nextPlace;
      following = next === null ? null : start(next);
      yield await current.answer;
      if (following === null) return;
      current = following;
      following = null;
    }
  } finally {
    // A part asked for and no longer wanted: its failure is nobody's.
    following?.answer.catch(() => undefined);
  }
}
