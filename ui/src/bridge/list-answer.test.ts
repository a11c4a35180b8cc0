import { describe, expect, it } from "vitest";
import type { MediaChanges, MediaItem } from "@/state/records";
import { mediaItem } from "@/test/fixtures";
import { readListAnswer, readListParts } from "./list-answer";

// The bytes of `text` as a stream whose chunks end at the given byte offsets.
function streamOf(text: string, cuts: number[]): ReadableStream<Uint8Array> {
  const bytes = new TextEncoder().encode(text);
  const ends = [...cuts.filter((cut) => cut > 0 && cut < bytes.length), bytes.length];
  let start = 0;
  return new ReadableStream({
    pull(controller) {
      const end = ends.shift();
      if (end === undefined) return controller.close();
      controller.enqueue(bytes.slice(start, end));
      start = end;
    },
  });
}

// Names that look like the text between two records or two rows of values, or a list's start,
// and characters of two to four bytes that a chunk may split.
const tricky = [
  '},{"id":"fake"}',
  '"],["fake"',
  '[{"id":',
  "\\\"},{\\\"id\\\":",
  "é, 漢字 and 😀",
];
// Records with their members in the core's order, "id" first.
const rows = (count: number, pad = 0): MediaItem[] =>
  Array.from({ length: count }, (_, index) => {
    const { id, ...rest } = mediaItem({
      id: `m-${index}`,
      filename: `${tricky[index % tricky.length]}-${index}.jpg`,
      caption: "x".repeat(pad),
    });
    return { id, ...rest };
  });

const changes = (changed: MediaItem[], removed: string[] = []): MediaChanges => ({
  change_counter: 12,
  full: removed.length === 0,
  changed,
  removed,
  next: null,
});

const answers: [string, unknown][] = [
  ["an empty list", []],
  ["a list of one", rows(1)],
  ["a whole list larger than a batch", rows(400, 300)],
  ["changes without rows", changes([], ["m-gone"])],
  ["changes with a few rows", changes(rows(3), ["m-gone", "m-also"])],
  ["a part with a next one", { ...changes(rows(3)), next: "5:3:m-2c.jpg" }],
  ["changes larger than a batch", changes(rows(400, 300), ["m-gone"])],
];

// The text the core writes for changes asked with `rowValues`: `next` and the members' names
// before the rows, each row the array of its values; marked, with a value longer than its mark
// that repeats the one above written `true`, the one before it in the row `false`.
function asValueRows(answer: MediaChanges, marked: boolean): string {
  const columns = Object.keys(rows(1)[0]!);
  const { changed, ...rest } = answer;
  const head = JSON.stringify({ change_counter: rest.change_counter, full: rest.full, next: rest.next, columns });
  const tail = JSON.stringify({ removed: rest.removed });
  const values = changed.map((row) => columns.map((column) => (row as unknown as Record<string, unknown>)[column]));
  const text = (value: unknown) => JSON.stringify(value);
  const written = values.map((row, at) =>
    row.map((value, index) => {
      if (!marked) return value;
      if (at > 0 && text(value).length > 4 && text(values[at - 1]![index]) === text(value)) return true;
      if (index > 0 && text(value).length > 5 && text(row[index - 1]) === text(value)) return false;
      return value;
    }),
  );
  return `${head.slice(0, -1)},"changed":${JSON.stringify(written)},${tail.slice(1)}`;
}

const every = (size: number, step: number) =>
  Array.from({ length: Math.ceil(size / step) }, (_, index) => (index + 1) * step);

describe("a list answer read as it arrives", () => {
  it.each(answers)("is the answer itself: %s", async (_, answer) => {
    const text = JSON.stringify(answer);
    // As records, and for changes also as arrays of values, plain and marked: the same answer
    // every way.
    const texts = Array.isArray(answer)
      ? [text]
      : [text, asValueRows(answer as MediaChanges, false), asValueRows(answer as MediaChanges, true)];
    for (const sent of texts) {
      const size = new TextEncoder().encode(sent).length;
      // Whole, then chunks of a few bytes (separators, the list's start and characters split
      // between chunks), of an odd size, and of the web view's size.
      const chunkings = [[], ...(size < 20000 ? [every(size, 7)] : []), every(size, 997), every(size, 8192)];
      for (const cuts of chunkings) {
        const read = await readListAnswer(streamOf(sent, cuts));
        expect(read).toEqual(answer);
        // Members in the order the core writes the records.
        expect(JSON.stringify(read)).toBe(text);
      }
    }
  });
});

describe("a list's parts read from a place on", () => {
  it("come in order, each asked for while the one before is still arriving", async () => {
    const all = rows(40, 50);
    // Parts of 15 rows, each named by the place it starts at.
    const parts = new Map<string, MediaChanges>();
    for (let start = 0; start < all.length; start += 15) {
      const next = start + 15 < all.length ? `after-${start + 15}` : null;
      parts.set(`after-${start}`, { ...changes(all.slice(start, start + 15)), next });
    }
    const arrived = new Set<string>();
    const asked: { place: string; beforeArrived: string[] }[] = [];
    const ask = async (place: string) => {
      asked.push({ place, beforeArrived: [...arrived] });
      const text = asValueRows(parts.get(place)!, true);
      const size = new TextEncoder().encode(text).length;
      const inner = streamOf(text, every(size, 97)).getReader();
      return new ReadableStream<Uint8Array>({
        async pull(controller) {
          const { done, value } = await inner.read();
          if (done) {
            arrived.add(place);
            controller.close();
          } else controller.enqueue(value);
        },
      });
    };
    const read: MediaChanges[] = [];
    for await (const part of readListParts(ask, "after-0")) read.push(part as unknown as MediaChanges);
    expect(read).toEqual([...parts.values()]);
    expect(asked.map((entry) => entry.place)).toEqual([...parts.keys()]);
    // Each part after the first was asked for before the one before it had arrived whole.
    asked.slice(1).forEach((entry, index) => expect(entry.beforeArrived).not.toContain(asked[index]!.place));
  });
});
