import { describe, expect, it } from "vitest";
import { keyTarget } from "./grid-layout";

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
