// The pages' one client of the account service. The token lives only in the system's
// credential store, behind the core's token commands, and every request reads it afresh.
import { createAuthClient, type TokenStorage } from "@velmora/auth-client";

import { platform } from "./platform";

export type { VelmoraMeResponse, VelmoraPlanTier, VelmoraSubscription, VelmoraUser } from "@velmora/auth-client";
export { VelmoraApiError } from "@velmora/auth-client";

/** Where the pages were built to find the account service. */
export const ACCOUNT_ORIGIN: string = __DUZ_ACCOUNT_ORIGIN__;

export const coreTokenStorage: TokenStorage = {
  async getToken() {
    const token = await platform().invoke<string | null>("auth_get_token");
    return typeof token === "string" ? token : null;
  },
  async setToken(token) {
    await platform().invoke("auth_set_token", { token });
  },
  async clearToken() {
    await platform().invoke("auth_clear_token");
  },
};

// The base address is always passed, so a value left in local storage can never point the
// pages (and the token) somewhere else.
export const authClient = createAuthClient({
  baseUrl: ACCOUNT_ORIGIN,
  storage: coreTokenStorage,
  deviceName: "Velmora Voice",
});
