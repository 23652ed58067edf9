#!/usr/bin/env python3
"""Writes demo_session.jsonl: a scripted session of synthetic hand poses for tavrix-dev replay.

enable, move the pointer with the index finger, pinch to click, two fingers to scroll,
fist to pause, open palm to resume, then an open palm held past the hold time (emergency stop).
"""
import json
import sys

STEP = 0.05  # seconds between frames (20 fps)


def hand(pose, dx=0.0):
    """21 landmarks of an upright right hand in `pose`, shifted by dx across the frame."""
    wrist = (0.5, 0.8)
    fingers_x = {"index": 0.45, "middle": 0.5, "ring": 0.55, "pinky": 0.6}
    raised = {
        "index_up": {"index"},
        "pinch": {"index"},
        "two_fingers": {"index", "middle"},
        "fist": set(),
        "open_palm": {"index", "middle", "ring", "pinky"},
    }[pose]
    pts = [wrist, (0.45, 0.75), (0.4, 0.7), (0.37, 0.66)]
    if pose == "open_palm":
        thumb_tip = (0.3, 0.62)
    elif pose == "pinch":
        thumb_tip = (0.45, 0.42)
    else:
        thumb_tip = (0.42, 0.64)
    pts.append(thumb_tip)
    for name, x in fingers_x.items():
        if name in raised:
            pts += [(x, 0.6), (x, 0.5), (x, 0.45), (x, 0.4)]
        else:
            pts += [(x, 0.6), (x, 0.55), (x, 0.62), (x, 0.67)]
    return [[round(px + dx, 4), round(py, 4), 0.0] for px, py in pts]


def main(out):
    t = 0.0
    lines = []

    def frame(pose=None, dx=0.0):
        nonlocal t
        lines.append({"t": round(t, 2), "landmarks": hand(pose, dx) if pose else None})
        t += STEP

    def command(name):
        lines.append({"t": round(t, 2), "command": name})

    frame()
    command("enable")
    for i in range(30):
        frame("index_up", dx=-0.2 + i * 0.015)
    for _ in range(6):
        frame("pinch")
    frame()
    for _ in range(8):
        frame("two_fingers")
    for _ in range(3):
        frame("fist")
    for _ in range(3):
        frame("open_palm")
    frame("index_up")
    for _ in range(45):
        frame("open_palm")
    command("enable")
    frame()
    for line in lines:
        out.write(json.dumps(line) + "\n")


if __name__ == "__main__":
    with open(sys.argv[1] if len(sys.argv) > 1 else "demo_session.jsonl", "w") as f:
        main(f)
