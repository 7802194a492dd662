#!/usr/bin/env python3
"""The listing of many jobs on one Temporal backend, for bench/cluster/run.sh.

    listing.py PORT ERR_LOG RECIPE_PATH SIZE CLIENTS

Creates jobs bench-job-0..SIZE-1 through the service (far-future cron), waits
until the listing shows them all, then prints the median of a few list calls
and how CLIENTS listings at once fared. The creating, waiting and timing are
bench/listing/listing.py's. Last line: "figures: <median s> <concurrent wall s> <complete 0|1>"."""
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "listing"))

from listing import Service, concurrent, create, describe, measure, ms, wait_visible  # noqa: E402


def main() -> None:
    port, err, recipe, size, clients = int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
    svc = Service(port, err)
    took = create(port, recipe, 0, size)
    print(f"created {size} jobs in {took:.1f} s")
    if not wait_visible(svc, size):
        print(f"the listing did not show all {size} jobs")
        print("figures: nan nan 0")
        return
    m = measure(svc, 5, None)  # the backend's CPU is not measured here
    print(describe("list", m))
    c = concurrent(svc, clients, None)
    whole = min(c["listed"]) >= size and c["warnings"] == 0 and c["undescribed"] == 0
    print(f"{clients} listings at once: all answered in {ms(c['wall'])}, listed {min(c['listed'])}..{max(c['listed'])}, "
          f"{c['undescribed']} jobs without details, {c['warnings']} warning lines")
    print(f"figures: {m['median']:.3f} {c['wall']:.3f} {int(whole and m['listed'] >= size)}")


if __name__ == "__main__":
    main()
