/**
 * The value a control shows while overlapping requests change one setting. Each request shows
 * its value at once; the newest request that has not failed decides what stays shown, whatever
 * order the answers come back in. A success settles every older request (their answers no
 * longer matter); a failure withdraws its own value only, so what shows then is the next newer
 * request still standing, or the value last confirmed.
 */
export class OptimisticValue<T> {
  private confirmed: T;
  private standing: { id: number; value: T }[] = [];
  private lastId = 0;

  constructor(confirmed: T) {
    this.confirmed = confirmed;
  }

  /** What to show now. */
  get current(): T {
    return this.standing.length > 0 ? this.standing[this.standing.length - 1].value : this.confirmed;
  }

  /**
   * The answer of a read sent before any request: the stored value, unless a request has been
   * made since (its answer is newer than the read's). Returns what to show.
   */
  loaded(value: T): T {
    if (this.lastId === 0) this.confirmed = value;
    return this.current;
  }

  /** A request for `value` goes out: its id, for its answer. */
  begin(value: T): number {
    this.lastId += 1;
    this.standing.push({ id: this.lastId, value });
    return this.lastId;
  }

  /** The request was carried out; returns what to show. */
  succeed(id: number): T {
    const at = this.standing.findIndex((r) => r.id === id);
    if (at >= 0) {
      this.confirmed = this.standing[at].value;
      this.standing = this.standing.slice(at + 1);
    }
    return this.current;
  }

  /** The request failed; returns what to show. */
  fail(id: number): T {
    this.standing = this.standing.filter((r) => r.id !== id);
    return this.current;
  }
}
