// Installs the mock host for one test and gives a fresh platform built on it.
import { setPlatform } from "./lib/platform";
import { installMockIpc, type MockIpcConfig, type MockIpcController } from "./lib/platform/mock-ipc";

export function useMockHost(config: MockIpcConfig): MockIpcController {
  installMockIpc(config);
  setPlatform(null);
  return window.__DUZ_MOCK__!;
}

/** Lets pending promise callbacks run. */
export const flush = () => new Promise<void>((resolve) => setTimeout(resolve, 0));
