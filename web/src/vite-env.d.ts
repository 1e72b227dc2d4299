/// <reference types="vite/client" />

/** The account service's origin, fixed by the page build. */
declare const __DUZ_ACCOUNT_ORIGIN__: string;
