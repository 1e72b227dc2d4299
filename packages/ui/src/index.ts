export { cn } from "./cn";
export { Button, buttonVariants, type ButtonProps } from "./button";
export { Badge, badgeVariants, type BadgeProps } from "./badge";
export { Separator, type SeparatorProps } from "./separator";
export { ScrollArea } from "./scroll-area";
export { Tooltip, type TooltipProps } from "./tooltip";
export {
  Popover,
  PopoverContent,
  PopoverDescription,
  PopoverHeader,
  PopoverTitle,
  PopoverTrigger,
  type PopoverContentProps,
  type PopoverProps,
} from "./popover";
export { VELMORA_GRID, VelmoraLogo, type VelmoraLogoProps } from "./velmora-logo";
