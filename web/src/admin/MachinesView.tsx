import { ViewFrame } from "../theme";

/** Stands in for the machines view until it lands. */
export function MachinesView(_props: { notify: (ok: boolean, msg: string) => void }) {
  return <ViewFrame title="Machines" />;
}
