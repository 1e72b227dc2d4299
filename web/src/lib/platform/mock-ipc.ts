// A stand-in for the host's IPC object, for tests. `installMockIpc` is self-contained (no
// imports, no outside names) so that a browser test can hand its source to the page as an
// init script that runs before the page's own scripts.

/** How the mock answers one command. */
export type MockAnswer =
  | { ok: unknown; delayMs?: number }
  | { err: string; delayMs?: number }
  | { pending: true }
  /** Kept until the test settles it with `release`, so a test can choose the order of answers. */
  | { hold: true };

export interface MockIpcConfig {
  label: string;
  /** What the host says of its rendering (absent: a graphics processor). */
  softwareRendering?: boolean;
  /** Answers by command name; unknown commands reject "Command <name> not found". */
  answers?: Record<string, MockAnswer>;
  /**
   * A pill window in physical pixels: its position and size queries read it and
   * "set_pill_frame" moves it (answers given for those commands still win).
   */
  pillWindow?: { x: number; y: number; width: number; height: number };
  /**
   * When given, the token commands keep the token here as the core's credential store would
   * (unless `answers` names them).
   */
  credentials?: { token: string | null };
}

export interface MockCall {
  command: string;
  args: Record<string, unknown>;
  /** performance.now() when the page made the call. */
  at: number;
}

/** Installed as `window.__DUZ_MOCK__` beside the IPC object. */
export interface MockIpcController {
  calls: MockCall[];
  /** Delivers an event as the host would (only to events the page listens to). */
  emit(event: string, payload?: unknown): void;
  /** Event names the page currently listens to, with their listener count. */
  listening(): Record<string, number>;
  setAnswer(command: string, answer: MockAnswer): void;
  /** How many calls of a command were held so far (settled ones included). */
  held(command: string): number;
  /** Settles the `index`-th held call of a command (0 = the first one held). */
  release(command: string, index: number, outcome: { ok: unknown } | { err: string }): void;
}

declare global {
  interface Window {
    __DUZ_MOCK__?: MockIpcController;
  }
}

export function installMockIpc(config: MockIpcConfig): void {
  const answers: Record<string, MockAnswer> = { ...(config.answers ?? {}) };
  const calls: { command: string; args: Record<string, unknown>; at: number }[] = [];
  const pillWindow = config.pillWindow ? { ...config.pillWindow } : null;
  const credentials = config.credentials ? { ...config.credentials } : null;
  const listeners: Record<string, number[]> = {};
  const holding: Record<string, { resolve: (v: unknown) => void; reject: (e: unknown) => void }[]> = {};
  let sink: ((event: string, payload: unknown) => void) | null = null;

  const builtIn = (command: string, args: Record<string, unknown>): { handled: boolean; value?: unknown } => {
    if (command === "plugin:event|listen") {
      const event = String(args.event);
      (listeners[event] ??= []).push(Number(args.handler));
      return { handled: true, value: args.handler };
    }
    if (credentials && command === "auth_get_token") return { handled: true, value: credentials.token };
    if (credentials && command === "auth_set_token") {
      credentials.token = String(args.token);
      return { handled: true, value: null };
    }
    if (credentials && command === "auth_clear_token") {
      credentials.token = null;
      return { handled: true, value: null };
    }
    if (command === "plugin:event|unlisten") {
      const event = String(args.event);
      const ids = listeners[event] ?? [];
      const at = ids.indexOf(Number(args.eventId));
      if (at >= 0) ids.splice(at, 1);
      return { handled: true, value: null };
    }
    if (pillWindow && command === "plugin:window|outer_position") return { handled: true, value: { x: pillWindow.x, y: pillWindow.y } };
    if (pillWindow && command === "plugin:window|inner_size") {
      return { handled: true, value: { width: pillWindow.width, height: pillWindow.height } };
    }
    if (pillWindow && command === "set_pill_frame") {
      Object.assign(pillWindow, { width: args.width, height: args.height, x: args.x, y: args.y });
      return { handled: true, value: null };
    }
    return { handled: false };
  };

  const ipc = {
    label: config.label,
    softwareRendering: config.softwareRendering,
    invoke(command: string, args: Record<string, unknown>): Promise<unknown> {
      calls.push({ command, args, at: performance.now() });
      const answer = answers[command];
      if (!answer) {
        const own = builtIn(command, args);
        if (own.handled) return Promise.resolve(own.value);
        return Promise.reject(`Command ${command} not found`);
      }
      if ("pending" in answer) return new Promise(() => undefined);
      if ("hold" in answer) return new Promise((resolve, reject) => (holding[command] ??= []).push({ resolve, reject }));
      const settle = (resolve: (v: unknown) => void, reject: (e: unknown) => void) => {
        if ("err" in answer) reject(answer.err);
        else resolve(answer.ok);
      };
      return new Promise((resolve, reject) => {
        if (answer.delayMs) setTimeout(() => settle(resolve, reject), answer.delayMs);
        else settle(resolve, reject);
      });
    },
    setEventSink(next: (event: string, payload: unknown) => void) {
      sink = next;
    },
  };

  const controller = {
    calls,
    emit(event: string, payload?: unknown) {
      if ((listeners[event] ?? []).length > 0 && sink) sink(event, payload === undefined ? null : payload);
    },
    listening() {
      const out: Record<string, number> = {};
      for (const [event, ids] of Object.entries(listeners)) if (ids.length) out[event] = ids.length;
      return out;
    },
    setAnswer(command: string, answer: MockAnswer) {
      answers[command] = answer;
    },
    held(command: string) {
      return (holding[command] ?? []).length;
    },
    release(command: string, index: number, outcome: { ok: unknown } | { err: string }) {
      const call = (holding[command] ?? [])[index];
      if (!call) throw new Error(`no held call ${index} of ${command}`);
      if ("err" in outcome) call.reject(outcome.err);
      else call.resolve(outcome.ok);
    },
  };

  Object.defineProperty(window, "__DUZ_IPC__", { value: ipc, configurable: true, writable: true });
  Object.defineProperty(window, "__DUZ_MOCK__", { value: controller, configurable: true, writable: true });
}
