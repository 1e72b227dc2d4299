// The dashboard's view state, shared by the title bar, sidebar, main area, account menu and
// dialogs. It lives as long as the page, not the shell, and is never persisted: a reload starts
// again from the defaults.
import { create } from "zustand";

import type { Route } from "./routes";

export type SettingsSection = "general" | "system" | "voice" | "account";

export interface UiState {
  route: Route;
  userCollapsed: boolean;
  narrow: boolean;
  settingsOpen: boolean;
  settingsSection: SettingsSection;
  signOutDialogOpen: boolean;
  setRoute(route: Route): void;
  toggleSidebar(): void;
  setNarrow(narrow: boolean): void;
  setSettingsOpen(open: boolean): void;
  /** Without a section the dialog reopens on the section last visited. */
  openSettings(section?: SettingsSection): void;
  setSignOutDialogOpen(open: boolean): void;
}

export const UI_DEFAULTS = {
  route: "home",
  userCollapsed: false,
  narrow: false,
  settingsOpen: false,
  settingsSection: "general",
  signOutDialogOpen: false,
} as const satisfies Partial<UiState>;

export const useUiStore = create<UiState>()((set) => ({
  ...UI_DEFAULTS,
  setRoute: (route) => set({ route }),
  toggleSidebar: () => set((s) => ({ userCollapsed: !s.userCollapsed })),
  setNarrow: (narrow) => set({ narrow }),
  setSettingsOpen: (settingsOpen) => set({ settingsOpen }),
  openSettings: (section) => set(section ? { settingsOpen: true, settingsSection: section } : { settingsOpen: true }),
  setSignOutDialogOpen: (signOutDialogOpen) => set({ signOutDialogOpen }),
}));

/** A narrow shell forces the collapsed sidebar; a wide one follows the user's choice. */
export const selectCollapsed = (s: Pick<UiState, "narrow" | "userCollapsed">) => s.narrow || s.userCollapsed;
