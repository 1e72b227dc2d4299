import type { VelmoraUser } from "../../lib/auth-client";

/** Initials of a name, else of the e-mail's local part; "V" when there is neither. */
export function buildInitials(name: string, email: string): string {
  const source = name.trim() || email;
  const beforeAt = source.split("@")[0] ?? "";
  const words = beforeAt.split(/\s+/).filter(Boolean);
  if (words.length >= 2) return (words[0]![0]! + words[1]![0]!).toUpperCase();
  if (words.length === 1) return words[0]!.slice(0, 2).toUpperCase();
  return "V";
}

// Always initials: the pages' policy admits no remote pictures.
export function UserAvatar({ user, size }: { user: VelmoraUser | null; size: number }) {
  return (
    <span
      aria-hidden="true"
      className="flex shrink-0 items-center justify-center rounded-full bg-[#F0812E] font-bold text-white"
      style={{ width: size, height: size, fontSize: Math.round(size * 0.43), lineHeight: 1 }}
    >
      {buildInitials(user?.name ?? "", user?.email ?? "")}
    </span>
  );
}
