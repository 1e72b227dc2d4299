import type { CurrentWindow, HostIpc, PhysicalPosition, PhysicalSize, Platform, Unlisten } from "./types";

export const DEEP_LINK_EVENT = "deep-link://new-url";
const RESIZED_EVENT = "window:resized";

declare global {
  interface Window {
    __DUZ_IPC__?: HostIpc;
  }
}

/** An error text as the core or the framework gave it (never an Error object). */
function asText(reason: unknown): string {
  if (typeof reason === "string") return reason;
  if (reason instanceof Error) return reason.message;
  return String(reason);
}

/** The platform over a host IPC object. One instance per page. */
export function createPlatform(ipc: HostIpc): Platform {
  const handlers = new Map<string, Map<number, (payload: unknown) => void>>();
  let nextId = 1;

  ipc.setEventSink((event, payload) => {
    const set = handlers.get(event);
    if (!set) return;
    for (const handler of [...set.values()]) {
      try {
        handler(payload);
      } catch (error) {
        console.error(`${event} handler failed`, error);
      }
    }
  });

  const invoke = async <T>(command: string, args: Record<string, unknown> = {}): Promise<T> => {
    try {
      return (await ipc.invoke(command, args)) as T;
    } catch (reason) {
      throw asText(reason);
    }
  };

  const listen = async <T>(event: string, handler: (payload: T) => void): Promise<Unlisten> => {
    const id = nextId++;
    let set = handlers.get(event);
    if (!set) {
      set = new Map();
      handlers.set(event, set);
    }
    set.set(id, handler as (payload: unknown) => void);
    try {
      await invoke("plugin:event|listen", { event, handler: id });
    } catch (error) {
      set.delete(id);
      throw error;
    }
    let active = true;
    return () => {
      if (!active) return;
      active = false;
      handlers.get(event)?.delete(id);
      void invoke("plugin:event|unlisten", { event, eventId: id }).catch(() => undefined);
    };
  };

  const windowCommand = <T>(name: string, args: Record<string, unknown> = {}) =>
    invoke<T>(`plugin:window|${name}`, { label: ipc.label, ...args });

  const currentWindow: CurrentWindow = {
    label: ipc.label,
    outerPosition: () => windowCommand<PhysicalPosition>("outer_position"),
    innerSize: () => windowCommand<PhysicalSize>("inner_size"),
    startDragging: () => windowCommand<void>("start_dragging"),
    isMaximized: () => windowCommand<boolean>("is_maximized"),
    minimize: () => windowCommand<void>("minimize"),
    toggleMaximize: () => windowCommand<void>("toggle_maximize"),
    close: () => windowCommand<void>("close"),
    onResized: (handler) => listen<PhysicalSize>(RESIZED_EVENT, handler),
  };

  return {
    windowLabel: () => ipc.label,
    softwareRendering: () => ipc.softwareRendering === true,
    invoke,
    listen,
    emitTo: (label, event, payload) => invoke<void>("plugin:event|emit_to", { target: label, event, payload }),
    appVersion: () => invoke<string>("plugin:app|version"),
    currentWindow: () => currentWindow,
    openUrl: (url) => invoke<void>("plugin:opener|open_url", { url }),
    deepLinkCurrent: () => invoke<string[] | null>("plugin:deep-link|get_current"),
    onDeepLink: (handler) => listen<string[]>(DEEP_LINK_EVENT, handler),
  };
}

/** A host that is not there: every call rejects, the label is the pill's. */
function missingHost(): HostIpc {
  return {
    label: "main",
    invoke: (command) => Promise.reject(`Command ${command} not found`),
    setEventSink: () => undefined,
  };
}

let current: Platform | null = null;

/** The page's platform, built on first use from the host's IPC object. */
export function platform(): Platform {
  if (!current) {
    const ipc = typeof window !== "undefined" ? window.__DUZ_IPC__ : undefined;
    if (!ipc) console.error("window host IPC object missing");
    current = createPlatform(ipc ?? missingHost());
  }
  return current;
}

/** Replaces the page's platform (tests), or drops it so the next use rebuilds it. */
export function setPlatform(next: Platform | null): void {
  current = next;
}
