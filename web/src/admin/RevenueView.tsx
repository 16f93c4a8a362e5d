import { ViewFrame } from "../theme";

/** Stands in for the revenue view until it lands. */
export function RevenueView(_props: { notify: (ok: boolean, msg: string) => void }) {
  return <ViewFrame title="Revenue" />;
}
