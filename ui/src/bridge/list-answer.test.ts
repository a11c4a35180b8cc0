import { describe, expect, it } from "vitest";
import type { MediaChanges, MediaItem } from "@/state/records";
import { mediaItem } from "@/test/fixtures";
import { readListAnswer } from "./list-answer";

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

// Names that look like the text between two records, or a list's start, and characters of two
// to four bytes that a chunk may split.
const tricky = [
  '},{"id":"fake"}',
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
  ["changes larger than a batch", changes(rows(400, 300), ["m-gone"])],
];

describe("a list answer read as it arrives", () => {
  it.each(answers)("is the answer itself: %s", async (_, answer) => {
    const text = JSON.stringify(answer);
    const size = new TextEncoder().encode(text).length;
    // Whole, then chunks of a few bytes (separators, the list's start and characters split between
    // chunks), of an odd size, and of the web view's size.
    const every = (step: number) => Array.from({ length: Math.ceil(size / step) }, (_, index) => (index + 1) * step);
    const chunkings = [[], ...(size < 20000 ? [every(7)] : []), every(997), every(8192)];
    for (const cuts of chunkings) {
      const read = await readListAnswer(streamOf(text, cuts));
      expect(read).toEqual(answer);
      // Members in the order the core writes them.
      expect(JSON.stringify(read)).toBe(text);
    }
  });
});
