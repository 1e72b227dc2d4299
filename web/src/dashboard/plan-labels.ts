import type { VelmoraPlanTier, VelmoraSubscription } from "../lib/auth-client";

// Every tier needs its label: a new tier does not compile without one.
export const TIER_LABELS: Record<VelmoraPlanTier, string> = {
  basic: "Basic",
  pro: "Pro",
  ultra: "Ultra",
};

/** "Você está no DuzivurOveri Basic", or the free plan's line when the subscription has no tier. */
export function planTitle(subscription: VelmoraSubscription): string {
  return subscription.tier ? `Você está no DuzivurOveri ${TIER_LABELS[subscription.tier]}` : "Você está no plano gratuito";
}
