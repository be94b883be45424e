// A failed operation as a toast shows it: what failed in words, then the reason without the
// op label and error code that the backend wraps it in; the code and the raw text go to Details.
export interface FailureDetails {
  code?: number;
  reason: string;
  raw: string;
}

// "vorn identity.remove: rpc error 306: text" and the like: the passthrough's label, then the
// core's own code, which is the one the reason speaks of (the backend's wrapper says 500).
const LABEL = /^(?:vorn [\w.]+|[\w]+(?:\.[\w]+)+): /;
const CORE_CODE = /^rpc error (\d+): /;

export function failure(what: string, err: unknown): [string, FailureDetails] {
  const e = err as { code?: unknown; msg?: unknown; message?: unknown } | null | undefined;
  const raw = typeof err === "string" ? err : typeof e?.msg === "string" ? e.msg : typeof e?.message === "string" ? e.message : "";
  let reason = raw.replace(LABEL, "");
  let code = typeof e?.code === "number" ? e.code : undefined;
  const core = CORE_CODE.exec(reason);
  if (core) {
    code = Number(core[1]);
    reason = reason.slice(core[0].length);
  }
  reason = reason.trim();
  const details: FailureDetails = code === undefined ? { reason, raw } : { code, reason, raw };
  return [reason ? `${what}: ${reason}` : what, details];
}
