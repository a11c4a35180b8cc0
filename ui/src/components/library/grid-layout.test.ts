import { describe, expect, it } from "vitest";
import { assignRowSlots, keyTarget, rowsInSight } from "./grid-layout";

// Ten cards in four columns: rows 0-3, 4-7 and the short last row 8-9; two rows to a page.
describe("keyTarget", () => {
  it.each([
    ["ArrowRight", 3, 4],
    ["ArrowRight", 9, 9],
    ["ArrowLeft", 4, 3],
    ["ArrowLeft", 0, 0],
    ["ArrowDown", 1, 5],
    ["ArrowDown", 5, 9],
    ["ArrowDown", 6, 9],
    ["ArrowDown", 9, 9],
    ["ArrowUp", 9, 5],
    ["ArrowUp", 2, 2],
    ["PageDown", 1, 9],
    ["PageDown", 2, 9],
    ["PageUp", 9, 1],
    ["PageUp", 6, 2],
    ["Home", 7, 0],
    ["End", 2, 9],
    ["a", 2, null],
    ["Enter", 2, null],
  ])("%s from card %i lands on %s", (key, from, to) => {
    expect(keyTarget(key, from, 4, 10, 2)).toBe(to);
  });
});

describe("the pool of drawn rows", () => {
  it.each<[string, number[], number[], number[]]>([
    ["a first draw takes a slot a row", [], [0, 1, 2], [0, 1, 2]],
    ["scrolling one row down hands the top row's slot to the new bottom row", [0, 1, 2], [1, 2, 3], [3, 1, 2]],
    ["a jump hands every slot over", [3, 1, 2], [40, 41, 42], [40, 41, 42]],
    ["a pinned row keeps its slot while the others move", [7, 1, 2, 3], [2, 3, 4, 7], [7, 4, 2, 3]],
    ["fewer rows leave slots free", [0, 1, 2], [1], [-1, 1, -1]],
    ["more rows than slots add slots", [5, 6], [5, 6, 7, 8], [5, 6, 7, 8]],
  ])("%s", (_case, slots, wanted, expected) => {
    expect(assignRowSlots(slots, wanted)).toEqual(expected);
  });

  it.each([
    // scrollTop, height, pitch, rows, overscan
    [0, 600, 220, 250, 3, { first: 0, last: 5 }],
    [4400, 600, 220, 250, 3, { first: 17, last: 25 }],
    [54_000, 600, 220, 250, 3, { first: 242, last: 249 }],
    [0, 600, 220, 0, 3, { first: 0, last: -1 }],
  ])("at %i px of %i px, %i px a row, %i rows: %o", (top, height, pitch, count, overscan, expected) => {
    expect(rowsInSight(top, height, pitch, count, overscan)).toEqual(expected);
  });
});
