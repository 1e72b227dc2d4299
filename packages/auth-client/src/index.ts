// The account-service client and its PKCE helpers live here; nothing is exported yet.
export {};
