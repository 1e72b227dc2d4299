import { beforeEach, describe, expect, it } from "vitest";

import { ROUTE_LABELS, ROUTES } from "./routes";
import { UI_DEFAULTS, selectCollapsed, useUiStore } from "./ui-store";

beforeEach(() => useUiStore.setState(UI_DEFAULTS));

describe("ui store", () => {
  it("starts on home with the sidebar expanded and the dialogs closed", () => {
    expect(useUiStore.getState()).toMatchObject(UI_DEFAULTS);
    expect(ROUTES.map((r) => ROUTE_LABELS[r])).toEqual([
      "Início",
      "Insights",
      "Dicionário",
      "Snippets",
      "Estilo",
      "Transformações",
      "Rascunho",
    ]);
  });

  it("openSettings without a section reopens the section last visited", () => {
    const s = useUiStore.getState();
    s.openSettings("account");
    s.setSettingsOpen(false);
    s.openSettings();
    expect(useUiStore.getState()).toMatchObject({ settingsOpen: true, settingsSection: "account" });
    s.openSettings("voice");
    expect(useUiStore.getState().settingsSection).toBe("voice");
  });

  it.each([
    { narrow: true, userCollapsed: false, collapsed: true },
    { narrow: true, userCollapsed: true, collapsed: true },
    { narrow: false, userCollapsed: true, collapsed: true },
    { narrow: false, userCollapsed: false, collapsed: false },
  ])("narrow $narrow, choice $userCollapsed → collapsed $collapsed", ({ narrow, userCollapsed, collapsed }) => {
    expect(selectCollapsed({ narrow, userCollapsed })).toBe(collapsed);
  });

  it("toggling while narrow changes only the remembered choice", () => {
    const s = useUiStore.getState();
    s.setNarrow(true);
    s.toggleSidebar();
    expect(selectCollapsed(useUiStore.getState())).toBe(true);
    s.setNarrow(false);
    expect(selectCollapsed(useUiStore.getState())).toBe(true);
    s.toggleSidebar();
    expect(selectCollapsed(useUiStore.getState())).toBe(false);
  });
});
