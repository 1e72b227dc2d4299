import { act, cleanup, render } from "@testing-library/react";
import { createRef } from "react";
import { afterEach, beforeEach, expect, it, vi } from "vitest";

import { SessionProvider, type AuthSession } from "../state/session-context";
import { AccountMenu, MENU_MOTION_MS } from "./AccountMenu";

const session: AuthSession = {
  status: "signedIn",
  user: null,
  subscription: null,
  refresh: () => undefined,
  setUser: () => undefined,
};

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

function mount(open: boolean) {
  const ignore = createRef<HTMLElement>();
  const view = (next: boolean) => (
    <SessionProvider session={session}>
      <AccountMenu open={next} onRequestClose={() => undefined} ignoreRef={ignore} />
    </SessionProvider>
  );
  const result = render(view(open));
  return {
    menu: () => result.container.querySelector<HTMLElement>('[aria-label="Menu da conta"]'),
    set: (next: boolean) => result.rerender(view(next)),
  };
}

it("a closed menu stays for its fade out, inert, and then goes; reopening while it leaves keeps it", () => {
  const m = mount(false);
  expect(m.menu()).toBeNull();

  m.set(true);
  expect(m.menu()!.dataset.state).toBe("open");
  expect(m.menu()!.hasAttribute("inert")).toBe(false);

  m.set(false);
  expect(m.menu()!.dataset.state).toBe("closing");
  expect(m.menu()!.hasAttribute("inert")).toBe(true);
  act(() => void vi.advanceTimersByTime(MENU_MOTION_MS - 1));
  expect(m.menu()).not.toBeNull();
  act(() => void vi.advanceTimersByTime(1));
  expect(m.menu()).toBeNull();

  // Reopened halfway through the fade out: the pending removal must not take the open menu.
  m.set(true);
  m.set(false);
  act(() => void vi.advanceTimersByTime(MENU_MOTION_MS / 2));
  m.set(true);
  act(() => void vi.advanceTimersByTime(MENU_MOTION_MS * 2));
  expect(m.menu()!.dataset.state).toBe("open");
  expect(m.menu()!.hasAttribute("inert")).toBe(false);
});
