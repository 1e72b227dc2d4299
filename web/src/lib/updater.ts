// Each page's read-only mirror of the core's update lifecycle: five events and one status
// query at start. The core owns the offer and the install; the pages only ask for it.
import { create } from "zustand";

import { platform } from "./platform";
import { z } from "./schema";

export type UpdatePhase = "idle" | "available" | "installing" | "restarting" | "up-to-date" | "error";

export interface UpdateStore {
  phase: UpdatePhase;
  version: string | null;
  percent: number | null;
  message: string | null;
  dismissed: boolean;
  foundAt: number | null;
  seenVersion: string | null;
  dismiss(): void;
  markSeen(): void;
}

const foundAtSchema = z.number().int().nonnegative();
export const offerSchema = z.object({ version: z.string(), found_at: foundAtSchema });
export const progressSchema = z.object({ percent: z.number().nullable() });
export const failureSchema = z.object({ message: z.string() });
export const statusSchema = z.object({
  installing: z.boolean(),
  version: z.string().nullable(),
  found_at: foundAtSchema.nullable(),
});

const INITIAL = {
  phase: "idle" as UpdatePhase,
  version: null,
  percent: null,
  message: null,
  dismissed: false,
  foundAt: null,
  seenVersion: null,
};

export const useUpdateStore = create<UpdateStore>()((set, get) => ({
  ...INITIAL,
  dismiss: () => set({ dismissed: true }),
  markSeen: () => set({ seenVersion: get().version }),
}));

export const SHOW_TOAST_EVENT = "updater:show-toast";

let mirrorStarted = false;

/** Starts this page's mirror; later calls do nothing. */
export function initUpdateMirror(): void {
  if (mirrorStarted) return;
  mirrorStarted = true;
  const set = useUpdateStore.setState;
  const listen = (event: string, handler: (payload: unknown) => void) =>
    platform()
      .listen<unknown>(event, handler)
      .catch((error: unknown) => console.error(`${event} subscription failed`, error));

  void listen("updater:available", (payload) => {
    const offer = offerSchema.safeParse(payload);
    // The failure text stays: a failed install sends "updater:error" and then the offer again.
    if (offer.success) set({ phase: "available", version: offer.data.version, foundAt: offer.data.found_at });
  });
  void listen("updater:progress", (payload) => {
    const progress = progressSchema.safeParse(payload);
    if (progress.success) set({ phase: "installing", percent: progress.data.percent, message: null });
  });
  void listen("updater:ready", () => set({ phase: "restarting", percent: 100 }));
  void listen("updater:up-to-date", () => set({ phase: "up-to-date", message: null, foundAt: null }));
  void listen("updater:error", (payload) => {
    const failure = failureSchema.safeParse(payload);
    set({ phase: "error", message: failure.success ? failure.data.message : "unknown" });
  });

  // For a page loaded after the offer's events went out. An event that landed first is newer.
  platform()
    .invoke<unknown>("updater_status")
    .then(
      (reply) => {
        const status = statusSchema.safeParse(reply);
        if (!status.success || useUpdateStore.getState().phase !== "idle") return;
        const { installing, version, found_at } = status.data;
        if (installing) set({ phase: "installing", percent: null, version, foundAt: found_at });
        else if (version !== null) set({ phase: "available", version, foundAt: found_at });
      },
      () => undefined,
    );
}

/** Asks the core to install (the dashboard only); the outcome arrives as events. */
export function requestInstall(): void {
  platform()
    .invoke("updater_install")
    .catch(() => undefined);
}

/** The pill's request that the dashboard show its update card again. */
export function requestDashboardToast(): void {
  platform()
    .emitTo("dashboard", SHOW_TOAST_EVENT, {})
    .catch((error: unknown) => console.error(`${SHOW_TOAST_EVENT} failed`, error));
}

/** The dashboard's side: each request brings its card back. */
export function listenForToastRequests(): void {
  platform()
    .listen(SHOW_TOAST_EVENT, () => useUpdateStore.setState({ dismissed: false }))
    .catch((error: unknown) => console.error(`${SHOW_TOAST_EVENT} subscription failed`, error));
}

/** An offer is on screen, or a download that it started runs. */
export function hasOffer(phase: UpdatePhase): boolean {
  return phase === "available" || phase === "installing" || phase === "restarting";
}

export interface BellInput {
  phase: UpdatePhase;
  version: string | null;
  foundAt: number | null;
  dismissed: boolean;
  seenVersion: string | null;
}

export interface BellState {
  notice: { version: string; foundAt: number } | null;
  unseen: boolean;
}

/** The notice follows the offer, not the phase; only "up-to-date" empties the bell. */
export function bellState({ phase, version, foundAt, dismissed, seenVersion }: BellInput): BellState {
  if (phase === "up-to-date" || version === null || foundAt === null) return { notice: null, unseen: false };
  return { notice: { version, foundAt }, unseen: dismissed && seenVersion !== version };
}

/** Starts the page's mirror afresh (tests). */
export function resetUpdateMirror(): void {
  mirrorStarted = false;
  useUpdateStore.setState({ ...INITIAL });
}
