import * as TooltipPrimitive from "@radix-ui/react-tooltip";
import * as React from "react";

import { cn } from "./cn";

export interface TooltipProps {
  content: React.ReactNode;
  /** Exactly one element: the trigger, used unchanged. */
  children: React.ReactElement;
  side?: "top" | "bottom" | "left" | "right";
  align?: "start" | "center" | "end";
  sideOffset?: number;
  delayDuration?: number;
  open?: boolean;
  defaultOpen?: boolean;
  onOpenChange?: (open: boolean) => void;
  disableHoverableContent?: boolean;
  className?: string;
}

/** A dark tooltip in both themes; each carries its own delay settings. */
export function Tooltip({
  content,
  children,
  side = "bottom",
  align = "center",
  sideOffset = 6,
  delayDuration = 150,
  open,
  defaultOpen,
  onOpenChange,
  disableHoverableContent = true,
  className,
}: TooltipProps) {
  return (
    <TooltipPrimitive.Provider delayDuration={delayDuration} disableHoverableContent={disableHoverableContent}>
      <TooltipPrimitive.Root open={open} defaultOpen={defaultOpen} onOpenChange={onOpenChange}>
        <TooltipPrimitive.Trigger asChild>{children}</TooltipPrimitive.Trigger>
        <TooltipPrimitive.Portal>
          <TooltipPrimitive.Content
            side={side}
            align={align}
            sideOffset={sideOffset}
            collisionPadding={8}
            className={cn(
              "isolate z-[9999] max-w-[320px] rounded-md border px-2.5 py-1.5 text-xs leading-none opacity-100 shadow-2xl shadow-black/60 ring-1 ring-black/40",
              className,
            )}
            style={{
              backgroundColor: "var(--tooltip, #050505)",
              color: "var(--tooltip-foreground, #f6f2ef)",
              borderColor: "var(--tooltip-border, rgba(255, 255, 255, 0.18))",
            }}
          >
            {content}
          </TooltipPrimitive.Content>
        </TooltipPrimitive.Portal>
      </TooltipPrimitive.Root>
    </TooltipPrimitive.Provider>
  );
}
