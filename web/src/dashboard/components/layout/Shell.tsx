import { useRef } from "react";

import { SettingsModal } from "../settings/SettingsModal";
import { SignOutDialog } from "../SignOutDialog";
import { MainArea } from "./MainArea";
import { Sidebar } from "./Sidebar";
import { TitleBar } from "./TitleBar";
import { useResponsiveSidebar } from "./use-responsive-sidebar";

export function Shell() {
  const root = useRef<HTMLDivElement>(null);
  useResponsiveSidebar(root);
  return (
    <div ref={root} data-view="shell" className="flex h-full w-full flex-col bg-[var(--vv-bg)] font-sans text-[var(--vv-fg)]">
      <TitleBar />
      <div className="flex min-h-0 flex-1">
        <Sidebar />
        <MainArea />
      </div>
      <SettingsModal />
      <SignOutDialog />
    </div>
  );
}
