// Measured boxes of the text a page shows: lines that wrap where they should not, text cut by a
// box that clips it, and text outside the box that is meant to hold it.
import type { Page } from "playwright-core";

export interface TextFault {
  text: string;
  fault: "wraps" | "clipped" | "outside";
  /** Class of the element that clips the text or should hold it. */
  by?: string;
}

export interface TextFaultOptions {
  /** Text inside an element matching this selector may wrap (paragraphs). */
  mayWrap?: string;
  /** Every text and button must lie inside the content box of its closest ancestor matching this. */
  holder?: string;
}

/**
 * Every visible text node under `root`, checked against the boxes around it. Clipping counts up
 * to the first scrolling ancestor (text scrolled out of view is not cut), that ancestor's width
 * included.
 */
export function textFaults(page: Page, root: string, options: TextFaultOptions = {}): Promise<TextFault[]> {
  return page.evaluate(
    ([rootSelector, mayWrap, holder]) => {
      const faults: { text: string; fault: "wraps" | "clipped" | "outside"; by?: string }[] = [];
      const name = (el: Element) => `${el.tagName.toLowerCase()}.${[...el.classList].join(".")}`;
      const contentBox = (el: Element) => {
        const b = el.getBoundingClientRect();
        const s = getComputedStyle(el);
        const px = (v: string) => parseFloat(v) || 0;
        return {
          left: b.left + px(s.borderLeftWidth) + px(s.paddingLeft),
          right: b.right - px(s.borderRightWidth) - px(s.paddingRight),
          top: b.top + px(s.borderTopWidth) + px(s.paddingTop),
          bottom: b.bottom - px(s.borderBottomWidth) - px(s.paddingBottom),
        };
      };
      const paddingBox = (el: Element) => {
        const b = el.getBoundingClientRect();
        const s = getComputedStyle(el);
        const px = (v: string) => parseFloat(v) || 0;
        return {
          left: b.left + px(s.borderLeftWidth),
          right: b.right - px(s.borderRightWidth),
          top: b.top + px(s.borderTopWidth),
          bottom: b.bottom - px(s.borderBottomWidth),
        };
      };
      const inside = (box: DOMRect, c: { left: number; right: number; top: number; bottom: number }, vertical = true) =>
        box.left >= c.left - 0.5 && box.right <= c.right + 0.5 && (!vertical || (box.top >= c.top - 0.5 && box.bottom <= c.bottom + 0.5));

      const rootEl = document.querySelector(rootSelector as string);
      if (!rootEl) return [{ text: `no ${rootSelector}`, fault: "outside" as const }];
      const walker = document.createTreeWalker(rootEl, NodeFilter.SHOW_TEXT);
      for (let node = walker.nextNode(); node; node = walker.nextNode()) {
        const text = (node.textContent ?? "").trim();
        const el = node.parentElement;
        if (!text || !el || el.closest("svg")) continue;
        const style = getComputedStyle(el);
        if (style.visibility === "hidden" || el.closest("[aria-hidden='true']")) continue;
        const range = document.createRange();
        range.selectNodeContents(node);
        const rects = [...range.getClientRects()].filter((r) => r.width > 0 && r.height > 0);
        if (rects.length === 0) continue;
        const tops = new Set(rects.map((r) => Math.round(r.top)));
        if (tops.size > 1 && !(mayWrap && el.closest(mayWrap as string))) faults.push({ text, fault: "wraps" });
        const box = range.getBoundingClientRect();
        for (let a: Element | null = el; a && a !== document.documentElement; a = a.parentElement) {
          const s = getComputedStyle(a);
          const scrolls = /auto|scroll/.test(s.overflowX) || /auto|scroll/.test(s.overflowY);
          if (s.overflowX !== "visible" || s.overflowY !== "visible") {
            if (!inside(box, paddingBox(a), !scrolls)) faults.push({ text, fault: "clipped", by: name(a) });
          }
          if (scrolls) break;
        }
        const hold = holder ? el.closest(holder as string) : null;
        if (hold && !inside(box, contentBox(hold))) faults.push({ text, fault: "outside", by: name(hold) });
      }
      if (holder) {
        for (const button of rootEl.querySelectorAll("button")) {
          const hold = button.closest(holder as string);
          if (hold && !inside(button.getBoundingClientRect(), contentBox(hold))) {
            faults.push({ text: button.textContent || button.getAttribute("aria-label") || "button", fault: "outside", by: name(hold) });
          }
        }
      }
      return faults;
    },
    [root, options.mayWrap ?? "", options.holder ?? ""] as const,
  );
}
