// The schema library as the pages use it. The pages' policy forbids evaluating strings, so the
// library's compiled fast path (and its probe for it, which the policy reports as a
// violation) stays off.
import { z } from "zod";

z.config({ jitless: true });

export { z };
