"""Throughput of the rollout loop: simulator steps per second with each pursuer/evader pair.

Run: ``.venv/bin/python bench/rollout_bench.py [--episodes N]``. The ``passive/passive`` line is close
to the raw core loop (get_observations / act / get_rewards / flags); the others add the policies.
"""

from __future__ import annotations

import argparse

from ryn.rollout import rollout


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--episodes", type=int, default=50)
    args = parser.parse_args()
    for pursuer, evader in (("passive", "passive"), ("hill", "passive"), ("hill", "random")):
        summary = rollout(args.episodes, pursuer=pursuer, evader=evader, seed=0)
        print(
            f"{pursuer:>7}/{evader:<7}  {summary.steps:7d} steps  {summary.steps_per_second:10,.0f} steps/s  "
            f"capture {100 * summary.capture_rate:5.1f} %  mean red dv {summary.mean_red_dv_used_kms:.4f} km/s"
        )


if __name__ == "__main__":
    main()
