import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import * as React from "react";
import { afterEach, describe, expect, it, vi } from "vitest";

import {
  Badge,
  Button,
  buttonVariants,
  cn,
  Popover,
  PopoverContent,
  PopoverTitle,
  PopoverTrigger,
  Separator,
  Tooltip,
  VelmoraLogo,
} from "./index";

afterEach(cleanup);

describe("cn", () => {
  it.each([
    [["px-4", "px-2"], "px-2"],
    [["px-4 py-2", "text-sm"], "px-4 py-2 text-sm"],
    [["a", false, null, undefined, { b: true, c: false }, ["d"]], "a b d"],
    [["bg-primary", "bg-muted"], "bg-muted"],
    [["h-9", "h-7"], "h-7"],
  ])("%j → %s", (input, want) => {
    expect(cn(...(input as Parameters<typeof cn>))).toBe(want);
  });
});

describe("Button", () => {
  it("lets the caller override a default class and renders variants", () => {
    render(<Button className="px-2">Salvar</Button>);
    const button = screen.getByRole("button", { name: "Salvar" });
    expect(button.className).toContain("px-2");
    expect(button.className).not.toContain("px-4");
    expect(button.className).toContain("bg-primary");
    expect(buttonVariants({ variant: "ghost", size: "icon" })).toContain("h-8 w-8");
  });

  it("asChild renders the child with merged properties, child handler first", () => {
    const order: string[] = [];
    render(
      <Button asChild className="button-class" onClick={() => order.push("button")} style={{ color: "red", margin: 1 }}>
        <a href="#x" className="child-class" onClick={() => order.push("child")} style={{ color: "blue" }}>
          Link
        </a>
      </Button>,
    );
    const link = screen.getByRole("link", { name: "Link" });
    expect(link.tagName).toBe("A");
    expect(link.className.indexOf("inline-flex")).toBeLessThan(link.className.indexOf("child-class"));
    expect(link.style.color).toBe("blue");
    expect(link.style.margin).toBe("1px");
    fireEvent.click(link);
    expect(order).toEqual(["child", "button"]);
  });
});

describe("Badge and Separator", () => {
  it("badge variants and separator roles", () => {
    render(
      <>
        <Badge variant="accent">Pro</Badge>
        <Separator data-testid="deco" />
        <Separator data-testid="real" decorative={false} orientation="vertical" />
      </>,
    );
    expect(screen.getByText("Pro").className).toContain("bg-primary/15");
    expect(screen.getByTestId("deco").getAttribute("role")).toBe("none");
    const real = screen.getByTestId("real");
    expect(real.getAttribute("role")).toBe("separator");
    expect(real.getAttribute("aria-orientation")).toBe("vertical");
    expect(real.className).toContain("w-px");
  });
});

function Sample(props: React.ComponentProps<typeof Popover>) {
  return (
    <div>
      <span data-testid="outside">fora</span>
      <Popover {...props}>
        <PopoverTrigger>
          <button type="button">Sino</button>
        </PopoverTrigger>
        <PopoverContent align="end">
          <PopoverTitle>Notificações</PopoverTitle>
        </PopoverContent>
      </Popover>
    </div>
  );
}

describe("Popover", () => {
  it("opens from the trigger and closes once on a second click", () => {
    const onOpenChange = vi.fn();
    render(<Sample onOpenChange={onOpenChange} />);
    const trigger = screen.getByRole("button", { name: "Sino" });
    expect(trigger.getAttribute("aria-haspopup")).toBe("dialog");
    expect(trigger.getAttribute("aria-expanded")).toBe("false");
    fireEvent.click(trigger);
    const dialog = screen.getByRole("dialog");
    expect(dialog.getAttribute("data-state")).toBe("open");
    expect(trigger.getAttribute("aria-controls")).toBe(dialog.id);
    // A press on the trigger is not an outside press: one click closes it once.
    fireEvent.pointerDown(trigger);
    fireEvent.click(trigger);
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(onOpenChange.mock.calls).toEqual([[true], [false]]);
  });

  it("closes on an outside press and on Escape, which puts the focus back on the trigger", () => {
    render(<Sample />);
    const trigger = screen.getByRole("button", { name: "Sino" });
    fireEvent.click(trigger);
    fireEvent.pointerDown(screen.getByText("Notificações"));
    expect(screen.queryByRole("dialog")).not.toBeNull();
    fireEvent.pointerDown(screen.getByTestId("outside"));
    expect(screen.queryByRole("dialog")).toBeNull();
    fireEvent.click(trigger);
    (document.body as HTMLElement).focus();
    fireEvent.keyDown(document, { key: "Escape" });
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(document.activeElement).toBe(trigger);
  });

  it("a controlled popover whose owner ignores the request stays open", () => {
    const onOpenChange = vi.fn();
    render(<Sample open onOpenChange={onOpenChange} />);
    const trigger = screen.getByRole("button", { name: "Sino" });
    fireEvent.keyDown(document, { key: "Escape" });
    fireEvent.pointerDown(screen.getByTestId("outside"));
    expect(screen.queryByRole("dialog")).not.toBeNull();
    expect(document.activeElement).toBe(trigger);
    expect(onOpenChange.mock.calls).toEqual([[false], [false]]);
  });

  it("a part outside a Popover fails with its name", () => {
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    expect(() =>
      render(
        <PopoverTrigger>
          <button type="button">x</button>
        </PopoverTrigger>,
      ),
    ).toThrow("PopoverTrigger must be inside <Popover>");
    expect(() => render(<PopoverContent />)).toThrow("PopoverContent must be inside <Popover>");
  });
});

describe("Tooltip", () => {
  it("shows its content in a layer on the body with the dark colours", async () => {
    render(
      <Tooltip content="Copiar" open>
        <button type="button">c</button>
      </Tooltip>,
    );
    await act(async () => undefined);
    const content = screen.getAllByText("Copiar")[0].closest("[data-side]") as HTMLElement;
    expect(content).not.toBeNull();
    expect(content.style.backgroundColor).toContain("--tooltip");
    expect(content.className).toContain("z-[9999]");
    expect(document.body.contains(content)).toBe(true);
  });
});

describe("VelmoraLogo", () => {
  it("draws one square per cell, 284 in all, three of them outside the view box", () => {
    const { container } = render(<VelmoraLogo className="h-4" />);
    const svg = container.querySelector("svg")!;
    expect(svg.getAttribute("viewBox")).toBe("0 0 27 16");
    expect(svg.getAttribute("role")).toBe("img");
    expect(svg.querySelector("title")?.textContent).toBe("Velmora");
    expect(svg.getAttribute("class")).toBe("inline-block h-4");
    expect(svg.getAttribute("shape-rendering")).toBe("crispEdges");
    const rects = [...svg.querySelectorAll("rect")];
    expect(rects).toHaveLength(284);
    expect(rects.filter((r) => r.getAttribute("x") === "27")).toHaveLength(3);
  });
});
