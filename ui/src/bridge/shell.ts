// The page's client of the desktop shell's IPC bridge: the application's commands, and the
// shell's own facilities (pickers, questions, opener, drag-and-drop events, local-file addresses).
import { readListAnswer, readListParts } from "./list-answer";

type IpcHandler = { postMessage(message: { cmd: string; args: Record<string, unknown> }): Promise<unknown> };

// The handler whose postMessage the shell's document-start script replaced, kept by that script
// for the page's life; the web view's own handler object only where the script is missing.
function bridge(): IpcHandler {
  const page = window as unknown as {
    __ambrelIpcHandler?: IpcHandler;
    webkit?: { messageHandlers?: { ipc?: IpcHandler } };
  };
  const handler = page.__ambrelIpcHandler ?? page.webkit?.messageHandlers?.ipc;
  if (!handler) throw new Error("The desktop shell's bridge is not available");
  return handler;
}

// The commands whose answers may be large: the page loaded from the application's own address
// fetches them from it, and reads the answer as it arrives instead of taking it as one string
// through the bridge. The command, its answer and messages are the same either way; the fetch
// adds the arguments beside each, which ask for a shorter text of the same answer (list-answer.ts).
const fetchedCommands = new Map<string, Record<string, unknown>>([["list_media", { rowValues: true }]]);

// Whether the page fetches those answers: only the page loaded from the application's address
// (a page from the development server takes every answer through the bridge).
export function fetchesLargeAnswers(): boolean {
  return window.location.protocol === "ambrel:";
}

async function fetchBody(cmd: string, args: Record<string, unknown>): Promise<ReadableStream<Uint8Array>> {
  const sent = { ...args, ...fetchedCommands.get(cmd) };
  const address = `/commands/${encodeURIComponent(cmd)}?args=${encodeURIComponent(JSON.stringify(sent))}`;
  const response = await fetch(address, { cache: "no-store" });
  // A refused request and a failed command answer with the message the bridge would give.
  if (!response.ok) throw new Error(await response.text());
  return response.body ?? new Blob([await response.text()]).stream();
}

async function fetchAnswer<T>(cmd: string, args: Record<string, unknown>): Promise<T> {
  return (await readListAnswer(await fetchBody(cmd, args))) as T;
}

// The parts of a fetched command's list from the place `after` on, in order, each asked for with
// `args` as soon as the one before names where it ends (list-answer.ts).
export function fetchListParts<T>(cmd: string, args: Record<string, unknown>, after: string): AsyncGenerator<T> {
  return readListParts((place) => fetchBody(cmd, { ...args, after: place }), after) as AsyncGenerator<T>;
}

// Calls a command of the core: resolves with its JSON result (null for none), rejects with an
// Error carrying the command's message.
export async function invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  if (fetchedCommands.has(cmd) && fetchesLargeAnswers()) return fetchAnswer<T>(cmd, args);
  try {
    return (await bridge().postMessage({ cmd, args })) as T;
  } catch (error) {
    throw error instanceof Error ? error : new Error(String(error));
  }
}

function facility<T>(operation: string, args: Record<string, unknown> = {}): Promise<T> {
  return invoke<T>(`shell:${operation}`, args);
}

export interface OpenDialogOptions {
  title?: string;
  directory?: boolean;
  multiple?: boolean;
}

// The chosen path, the list of paths when several may be chosen, or null when cancelled.
export function openDialog(options: OpenDialogOptions & { multiple: true }): Promise<string[] | null>;
export function openDialog(options?: OpenDialogOptions): Promise<string | null>;
export function openDialog(options: OpenDialogOptions = {}): Promise<string | string[] | null> {
  return facility("dialog.open", { ...options });
}

export interface AskOptions {
  title?: string;
  okLabel?: string;
  cancelLabel?: string;
}

// A question with a confirm and a cancel button: true when confirmed (closing counts as cancel).
export function ask(message: string, options: AskOptions = {}): Promise<boolean> {
  return facility("dialog.ask", { message, ...options });
}

export function message(message: string, options: { title?: string; okLabel?: string } = {}): Promise<null> {
  return facility("dialog.message", { message, ...options });
}

// Opens a mailto:, tel:, http:// or https:// address in its default application.
export function openUrl(url: string): Promise<null> {
  return facility("opener.open_url", { url });
}

// Opens a path inside a connected site's sync folder with its default application.
export function openPath(path: string): Promise<null> {
  return facility("opener.open_path", { path });
}

// Shows a path inside a connected site's sync folder selected in its folder (never opens it).
export function revealItemInDir(path: string): Promise<null> {
  return facility("opener.reveal_item_in_dir", { path });
}

// The local-file address through which the page shows a file of the disk.
export function convertFileSrc(path: string): string {
  return `asset://localhost/${encodeURIComponent(path)}`;
}

export type DragDropEvent =
  | { type: "enter"; paths: string[]; position: { x: number; y: number } }
  | { type: "over"; position: { x: number; y: number } }
  | { type: "drop"; paths: string[]; position: { x: number; y: number } }
  | { type: "leave" };

const dragKinds = ["enter", "over", "drop", "leave"] as const;

// Listens to the window's drag-and-drop events; resolves with the function that stops listening.
export async function onDragDropEvent(handler: (event: DragDropEvent) => void): Promise<() => void> {
  const id = await facility<number>("event.listen", { event: "drag-drop" });
  const listeners = dragKinds.map((type) => {
    const listener = (event: Event) => {
      const detail = (event as CustomEvent<{ paths: string[]; position: { x: number; y: number } }>).detail;
      if (type === "leave") handler({ type });
      else if (type === "over") handler({ type, position: detail.position });
      else handler({ type, paths: detail.paths, position: detail.position });
    };
    window.addEventListener(`ambrel:drag-${type}`, listener);
    return [type, listener] as const;
  });
  return () => {
    for (const [type, listener] of listeners) window.removeEventListener(`ambrel:drag-${type}`, listener);
    void facility("event.unlisten", { id }).catch(() => undefined);
  };
}
