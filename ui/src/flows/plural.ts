// "{n} file{s}": the count, the word, and "s" unless the count is 1.
export function countText(count: number, word: string): string {
  return `${count} ${word}${count === 1 ? "" : "s"}`;
}
