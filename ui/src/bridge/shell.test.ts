import { afterEach, expect, it } from "vitest";
import { invoke } from "./shell";

type Page = { webkit?: unknown; __ambrelIpcHandler?: unknown };

afterEach(() => {
  delete (window as unknown as Page).webkit;
  delete (window as unknown as Page).__ambrelIpcHandler;
});

it("calls go through the handler the shell's script kept, not a fresh one the web view hands out later", async () => {
  const sent: unknown[] = [];
  (window as unknown as Page).__ambrelIpcHandler = {
    postMessage: async (message: unknown) => (sent.push(message), "/home/me/pictures/[1].png"),
  };
  // A fresh handler object has the web view's own postMessage, which the shell refuses.
  (window as unknown as Page).webkit = { messageHandlers: { ipc: { postMessage: async () => Promise.reject("no bridge") } } };
  await expect(invoke("shell:dialog.open", { directory: false })).resolves.toBe("/home/me/pictures/[1].png");
  expect(sent).toEqual([{ cmd: "shell:dialog.open", args: { directory: false } }]);
});
