import { expect, it } from "vitest";
import { invoke } from "./shell";

function installHandler(handler: object): void {
  (window as unknown as { webkit: unknown }).webkit = { messageHandlers: { ipc: handler } };
}

it("replies that reach the page as JSON text are parsed; replies the shell's script parsed stay as they are", async () => {
  // A handler without the shell's replacement: postMessage is its prototype's and answers text.
  installHandler(Object.create({ postMessage: async () => '[{"id":"a"}]' }));
  await expect(invoke("list_media", { siteId: "s" })).resolves.toEqual([{ id: "a" }]);
  // The replaced postMessage already answers values, a picked path among them.
  installHandler({ postMessage: async () => "/home/me/pictures/[1].png" });
  await expect(invoke("shell:dialog.open")).resolves.toBe("/home/me/pictures/[1].png");
});
