import { Slot } from "@radix-ui/react-slot";
import * as React from "react";

import { cn } from "./cn";

interface PopoverContextValue {
  open: boolean;
  requestOpen: (open: boolean) => void;
  triggerRef: React.RefObject<HTMLElement | null>;
  contentId: string;
}

const PopoverContext = React.createContext<PopoverContextValue | null>(null);

function usePopover(part: string): PopoverContextValue {
  const ctx = React.useContext(PopoverContext);
  if (!ctx) throw new Error(`${part} must be inside <Popover>`);
  return ctx;
}

export interface PopoverProps {
  open?: boolean;
  defaultOpen?: boolean;
  onOpenChange?: (open: boolean) => void;
  className?: string;
  children?: React.ReactNode;
}

/** Controlled by `open` when given; `onOpenChange` hears every request either way. */
export function Popover({ open, defaultOpen = false, onOpenChange, className, children }: PopoverProps) {
  const [uncontrolled, setUncontrolled] = React.useState(defaultOpen);
  const controlled = open !== undefined;
  const isOpen = controlled ? open : uncontrolled;
  const triggerRef = React.useRef<HTMLElement | null>(null);
  const contentId = React.useId();
  const requestOpen = React.useCallback(
    (next: boolean) => {
      if (!controlled) setUncontrolled(next);
      onOpenChange?.(next);
    },
    [controlled, onOpenChange],
  );
  const value = React.useMemo(
    () => ({ open: isOpen, requestOpen, triggerRef, contentId }),
    [isOpen, requestOpen, contentId],
  );
  return (
    <PopoverContext.Provider value={value}>
      <div className={cn("relative inline-flex", className)}>{children}</div>
    </PopoverContext.Provider>
  );
}

export function PopoverTrigger({ children }: { children: React.ReactElement }) {
  const { open, requestOpen, triggerRef, contentId } = usePopover("PopoverTrigger");
  return (
    <Slot
      ref={triggerRef as React.Ref<HTMLElement>}
      aria-haspopup="dialog"
      aria-expanded={open}
      aria-controls={open ? contentId : undefined}
      onClick={() => requestOpen(!open)}
    >
      {children}
    </Slot>
  );
}

export interface PopoverContentProps extends React.HTMLAttributes<HTMLDivElement> {
  align?: "start" | "center" | "end";
}

const alignClasses = {
  start: "left-0",
  center: "left-1/2 -translate-x-1/2",
  end: "right-0",
} as const;

export function PopoverContent({ align = "center", className, children, ...props }: PopoverContentProps) {
  const { open, requestOpen, triggerRef, contentId } = usePopover("PopoverContent");
  const contentRef = React.useRef<HTMLDivElement | null>(null);

  React.useEffect(() => {
    if (!open) return;
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== "Escape") return;
      requestOpen(false);
      triggerRef.current?.focus();
    };
    const onPointer = (event: PointerEvent) => {
      const target = event.target as Node | null;
      if (!target) return;
      // Presses on the trigger are left to its own click, which toggles.
      if (contentRef.current?.contains(target) || triggerRef.current?.contains(target)) return;
      requestOpen(false);
    };
    document.addEventListener("keydown", onKey);
    document.addEventListener("pointerdown", onPointer);
    return () => {
      document.removeEventListener("keydown", onKey);
      document.removeEventListener("pointerdown", onPointer);
    };
  }, [open, requestOpen, triggerRef]);

  if (!open) return null;
  return (
    <div
      ref={contentRef}
      id={contentId}
      role="dialog"
      data-state="open"
      className={cn(
        "absolute top-full z-50 mt-2 flex w-72 flex-col gap-2.5 rounded-lg border border-border bg-popover p-2.5 text-sm text-popover-foreground shadow-md outline-none",
        alignClasses[align],
        className,
      )}
      {...props}
    >
      {children}
    </div>
  );
}

export function PopoverHeader({ className, ...props }: React.HTMLAttributes<HTMLDivElement>) {
  return <div className={cn("flex flex-col gap-0.5 text-sm", className)} {...props} />;
}

export function PopoverTitle({ className, ...props }: React.HTMLAttributes<HTMLHeadingElement>) {
  return <h2 className={cn("font-medium", className)} {...props} />;
}

export function PopoverDescription({ className, ...props }: React.HTMLAttributes<HTMLParagraphElement>) {
  return <p className={cn("text-muted-foreground", className)} {...props} />;
}
