// A fake of the shell's IPC bridge for tests: answers each command from a table of handlers and
// records every call.
import { vi } from "vitest";

export type CommandHandler = (args: Record<string, unknown>) => unknown;

export interface FakeBridge {
  calls: { cmd: string; args: Record<string, unknown> }[];
  handlers: Record<string, CommandHandler>;
  callsOf(cmd: string): Record<string, unknown>[];
}

export function installFakeBridge(handlers: Record<string, CommandHandler> = {}): FakeBridge {
  const fake: FakeBridge = {
    calls: [],
    handlers,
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
