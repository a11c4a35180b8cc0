// A fake of the shell's IPC bridge for tests: answers each command from a table of handlers and
// records every call. The shell's drag-and-drop listener is answered by default.
import { vi } from "vitest";

export type CommandHandler = (args: Record<string, unknown>) => unknown;

export interface FakeBridge {
  calls: { cmd: string; args: Record<string, unknown> }[];
  handlers: Record<string, CommandHandler>;
  // The names of the application's commands called so far, in order (shell facilities left out).
  commands(): string[];
  callsOf(cmd: string): Record<string, unknown>[];
}

export function installFakeBridge(handlers: Record<string, CommandHandler> = {}): FakeBridge {
  const fake: FakeBridge = {
    calls: [],
    handlers: { "shell:event.listen": () => 1, "shell:event.unlisten": () => null, ...handlers },
    commands: () => fake.calls.map((call) => call.cmd).filter((cmd) => !cmd.startsWith("shell:")),
    callsOf: (cmd) => fake.calls.filter((call) => call.cmd === cmd).map((call) => call.args),
  };
  const postMessage = vi.fn(async ({ cmd, args }: { cmd: string; args: Record<string, unknown> }) => {
    fake.calls.push({ cmd, args });
    const handler = fake.handlers[cmd];
    if (!handler) throw `Command ${cmd} not found`;
    return handler(args);
  });
  (window as unknown as { webkit: unknown }).webkit = { messageHandlers: { ipc: { postMessage } } };
  return fake;
}

// Lets every settled promise run its continuations (with fake timers too).
export async function settle(): Promise<void> {
  for (let round = 0; round < 20; round += 1) await Promise.resolve();
}
