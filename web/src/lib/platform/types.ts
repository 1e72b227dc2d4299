// The page-side view of the window host: the object the host installs in every page before
// the page's own scripts run, and the operations the pages build on it.

/** Removes a listener; safe to call more than once. */
export type Unlisten = () => void;

/**
 * The host's IPC object, installed as `window.__DUZ_IPC__` by the host's start-up script.
 * Every call of a page goes through `invoke`: the program's own commands by their name,
 * the framework's commands as "plugin:<area>|<command>". A call resolves with the command's
 * JSON result or rejects with the error text (a plain string).
 */
export interface HostIpc {
  /** The label of the window the page runs in ("main", "dashboard", "harness"). */
  readonly label: string;
  /**
   * True when the page's view renders in software (no graphics processor): every displayed
   * frame then costs the CPU, and continuous drawing draws less often. Absent: false.
   */
  readonly softwareRendering?: boolean;
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  /**
   * Registers the page's one event sink. The host calls it for every event addressed to this
   * window after the page asked for that event with "plugin:event|listen".
   */
  setEventSink(sink: (event: string, payload: unknown) => void): void;
}

export interface PhysicalPosition {
  x: number;
  y: number;
}

export interface PhysicalSize {
  width: number;
  height: number;
}

/** Operations on the page's own window. */
export interface CurrentWindow {
  readonly label: string;
  outerPosition(): Promise<PhysicalPosition>;
  innerSize(): Promise<PhysicalSize>;
  startDragging(): Promise<void>;
  isMaximized(): Promise<boolean>;
  minimize(): Promise<void>;
  toggleMaximize(): Promise<void>;
  close(): Promise<void>;
  onResized(handler: (size: PhysicalSize) => void): Promise<Unlisten>;
}

export interface Platform {
  /** The current window's label. */
  windowLabel(): string;
  /** Whether the page's view renders in software, as its host says. */
  softwareRendering(): boolean;
  invoke<T = unknown>(command: string, args?: Record<string, unknown>): Promise<T>;
  /** Listens for the life of the page (or until the returned function is called). */
  listen<T = unknown>(event: string, handler: (payload: T) => void): Promise<Unlisten>;
  /** Emits an event to one window by label. */
  emitTo(label: string, event: string, payload?: unknown): Promise<void>;
  appVersion(): Promise<string>;
  currentWindow(): CurrentWindow;
  openUrl(url: string): Promise<void>;
  /** The URLs the program was started with (deep links), or null. */
  deepLinkCurrent(): Promise<string[] | null>;
  onDeepLink(handler: (urls: string[]) => void): Promise<Unlisten>;
}

/** The attribute that marks an element as a window drag region. */
export const DRAG_REGION_ATTRIBUTE = "data-duz-drag-region";
