import * as React from "react";

import { cn } from "./cn";

/** A box that scrolls its overflow with the web view's own (globally styled) scrollbars. */
export const ScrollArea = React.forwardRef<HTMLDivElement, React.HTMLAttributes<HTMLDivElement>>(
  ({ className, ...props }, ref) => <div ref={ref} className={cn("relative overflow-auto", className)} {...props} />,
);
ScrollArea.displayName = "ScrollArea";
