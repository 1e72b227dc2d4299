import { act, cleanup, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { formatRemaining } from "../components/use-browser-login-flow";
import { pollIntervalMs } from "../lib/browser-auth";
import { flush, useMockHost } from "../test-support";
import { buildInitials } from "./components/UserAvatar";
import Dashboard from "./Dashboard";
import { UI_DEFAULTS, useUiStore } from "./state/ui-store";

const json = (status: number, body: unknown) =>
  new Response(JSON.stringify(body), { status, headers: { "content-type": "application/json" } });

beforeEach(() => {
  useUiStore.setState(UI_DEFAULTS);
  vi.spyOn(HTMLCanvasElement.prototype, "getContext").mockReturnValue(null);
  // jsdom lays nothing out: the shell measures as wide as the window's default size.
  vi.spyOn(Element.prototype, "getBoundingClientRect").mockReturnValue(new DOMRect(0, 0, 1366, 860));
});
afterEach(cleanup);

describe("session helpers", () => {
  it.each([
    ["Ana Maria Souza", "", "AM"],
    ["  joão  ", "", "JO"],
    ["", "x@example.com", "X"],
    ["", "ab.cd@example.com", "AB"],
    ["", "", "V"],
  ])("initials of %j / %j are %s", (name, email, initials) => {
    expect(buildInitials(name, email)).toBe(initials);
  });

  it.each([
    [125, "2:05"],
    [124, "2:04"],
    [0, "0:00"],
    [600, "10:00"],
  ])("%i s remaining reads %s", (seconds, text) => expect(formatRemaining(seconds)).toBe(text));

  it.each([
    [0, 3000],
    [1, 3000],
    [2, 3000],
    [undefined, 5000],
    [null, 5000],
    [10, 10000],
    ["7", 5000],
  ])("pollIntervalSeconds %j polls every %i ms", (seconds, ms) => expect(pollIntervalMs(seconds)).toBe(ms));
});

describe("session check at start-up", () => {
  const authChanged = (mock: ReturnType<typeof useMockHost>) =>
    mock.calls.filter((c) => c.command === "auth_changed").map((c) => c.args.authenticated);

  it.each([
    {
      name: "a stored token the service refuses is deleted and the sign-in screen shows",
      token: { ok: "tok-1" },
      me: () => json(401, { error: "unauthorized" }),
      reported: false,
      cleared: true,
      view: "sign-in",
      badge: null,
    },
    {
      name: "an unreachable service keeps a degraded session",
      token: { ok: "tok-1" },
      me: () => Promise.reject(new TypeError("Failed to fetch")),
      reported: true,
      cleared: false,
      view: "shell",
      badge: null,
    },
    {
      name: "a failing token read signs out, never degraded",
      token: { err: "keyring locked" },
      me: () => json(200, {}),
      reported: false,
      cleared: false,
      view: "sign-in",
      badge: null,
    },
    {
      name: "a valid token opens the shell with the plan",
      token: { ok: "tok-1" },
      me: () => json(200, { user: { name: "Ana", email: "a@x" }, subscription: { tier: "pro" } }),
      reported: true,
      cleared: false,
      view: "shell",
      badge: "Pro",
    },
    {
      name: "a subscription without a tier is the free plan",
      token: { ok: "tok-1" },
      me: () => json(200, { user: { name: "Ana", email: "a@x" }, subscription: { status: "active" } }),
      reported: true,
      cleared: false,
      view: "shell",
      badge: "Grátis",
    },
  ])("$name", async ({ token, me, reported, cleared, view, badge }) => {
    const mock = useMockHost({
      label: "dashboard",
      answers: {
        auth_get_token: token,
        auth_clear_token: { ok: null },
        auth_changed: { ok: null },
        "plugin:window|is_maximized": { ok: false },
      },
    });
    vi.stubGlobal(
      "fetch",
      vi.fn((url: string) => (String(url).endsWith("/api/health") ? json(200, { ok: true }) : me())),
    );
    const { container } = render(<Dashboard />);
    for (let i = 0; i < 5; i++) await act(flush);
    expect(authChanged(mock)).toEqual([reported]);
    expect(mock.calls.some((c) => c.command === "auth_clear_token")).toBe(cleared);
    expect(container.querySelector(`[data-view="${view}"]`)).not.toBeNull();
    expect(container.querySelector("[data-plan-badge]")?.textContent ?? null).toBe(badge);
    vi.unstubAllGlobals();
  });

  it("shows only the background while the session resolves", () => {
    useMockHost({ label: "dashboard", answers: { auth_get_token: { pending: true } } });
    const { container } = render(<Dashboard />);
    expect(container.querySelector("[data-view=dashboard]")!.children).toHaveLength(0);
    expect(screen.queryByText("Vamos começar")).toBeNull();
  });
});
