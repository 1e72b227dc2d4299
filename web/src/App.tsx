import { lazy, Suspense } from "react";

import { platform } from "./lib/platform";
import { Pill } from "./pill/Pill";

const Dashboard = lazy(() => import("./dashboard/Dashboard"));
const HarnessApp = lazy(() => import("./harness/HarnessApp"));

/** Picks the view by the window's label; every label but two shows the pill. */
export default function App() {
  const label = platform().windowLabel();
  if (label === "dashboard") {
    return (
      <Suspense fallback={null}>
        <Dashboard />
      </Suspense>
    );
  }
  if (label === "harness") {
    return (
      <Suspense fallback={null}>
        <HarnessApp />
      </Suspense>
    );
  }
  return <Pill />;
}
