export type { CurrentWindow, HostIpc, PhysicalPosition, PhysicalSize, Platform, Unlisten } from "./types";
export { DRAG_REGION_ATTRIBUTE } from "./types";
export { DEEP_LINK_EVENT, createPlatform, platform, setPlatform } from "./host";
export { dragWindow, installDragRegions, windowDragging } from "./drag-region";
