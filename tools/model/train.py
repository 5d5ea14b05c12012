"""Trains the transcription network on the clips made by make_data.py and
exports it.

    python3 train.py [--steps 6000] [--max-minutes 65] [--batch 8] [--threads 4] [--seed 7]
                     [--width 32] [--data DIR] [--out checkpoints/final.pt]
                     [--export export/transcription.onnx | --no-export]

Seeded and single-process; prints the data size, the time taken and the final
validation figures (frame-level, on clips of the training side held back from
the updates: no held-out evaluation set is ever read here). The schedule
follows the step count, or the time budget when that runs out first (on a busy
machine); --max-minutes 0 makes the run depend on the steps alone.
"""

import argparse
import glob
import json
import math
import os
import sys
import time
import zipfile

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from common import (CKPT_DIR, CONTOUR_BINS, DATA_DIR, EXPORT_DIR, FRAMES, HOP, NOTE_BINS, SAMPLE_RATE,  # noqa: E402
                    WINDOW, quiet_torch_import, to_torch)

torch = quiet_torch_import()
F = torch.nn.functional

FPS = SAMPLE_RATE / HOP
MIN_LABEL_FRAMES = 13     # a struck note keeps ringing at least this long (the release)
ONSET_POS_WEIGHT = 5.0
EDGE = 15                 # the host drops this many frames at each window edge
OCTAVE_STEPS = (12, -12, 24, -24, 19)
TAIL_WINDOWS = 0.08        # share of windows drawn over a clip's end
QUIET_WINDOWS = 0.03       # share of windows turned down to a few 16-bit steps (labelled silent)


class Clip:
    def __init__(self, path, union=False):
        z = np.load(path)
        self.name = os.path.basename(path)
        self.kind = str(z["kind"]) if "kind" in z.files else ""
        self.audio = z["audio"]
        notes = z["notes"]
        n_frames = len(self.audio) // HOP + 1
        self.n_frames = n_frames
        self.note = np.zeros((n_frames, NOTE_BINS), np.uint8)
        self.onset = np.zeros((n_frames, NOTE_BINS), np.uint8)
        self.contour = np.zeros((n_frames, CONTOUR_BINS), np.uint8)
        bends = {int(ch): z[f"bend_{int(ch)}"] for ch in z["bend_channels"]}
        # the next onset on the same key (any channel) caps a note's label; with union labels only
        # the next onset on the same key and channel does, so a key stays on while any instrument
        # holds it (what is heard, and what a piano roll of the reference shows)
        def key(p, ch):
            return (int(p), int(ch)) if union else int(p)

        starts = {}
        for s, e, p, v, ch in notes:
            starts.setdefault(key(p, ch), []).append(int(round(s * FPS)))
        for p in starts:
            starts[p].sort()
        for s, e, p, v, ch in notes:
            p = int(p)
            b = p - 21
            ks = int(round(s * FPS))
            ke_true = max(int(round(e * FPS)), ks + 1)
            ke = max(ke_true, ks + MIN_LABEL_FRAMES)
            later = [k for k in starts[key(p, ch)] if k > ks]
            if later:
                ke = min(ke, later[0])
                ke_true = min(ke_true, later[0])
            ks_c, ke_c, ket_c = min(ks, n_frames), min(ke, n_frames), min(ke_true, n_frames)
            self.note[ks_c:ke_c, b] = 1
            if ks < n_frames:
                self.onset[ks, b] = 1
            frames = np.arange(ks_c, ket_c)
            if len(frames) == 0:
                continue
            if int(ch) in bends:
                bt = bends[int(ch)]
                idx = np.searchsorted(bt[:, 0], frames / FPS, side="right") - 1
                semis = np.where(idx >= 0, bt[np.maximum(idx, 0), 1], 0.0)
            else:
                semis = np.zeros(len(frames))
            cb = np.clip(3 * b + np.round(3 * semis).astype(int), 0, CONTOUR_BINS - 1)
            self.contour[frames, cb] = 1

    def window(self, j):
        """Audio and labels of the window whose frame 0 is clip frame j (j may be negative)."""
        a = np.zeros(WINDOW, np.float32)
        s0 = j * HOP
        lo, hi = max(0, s0), min(len(self.audio), s0 + WINDOW)
        if hi > lo:
            a[lo - s0:hi - s0] = self.audio[lo:hi].astype(np.float32) / 32768.0
        labs = []
        for m in (self.note, self.onset, self.contour):
            out = np.zeros((FRAMES, m.shape[1]), np.uint8)
            flo, fhi = max(0, j), min(self.n_frames, j + FRAMES)
            if fhi > flo:
                out[flo - j:fhi - j] = m[flo:fhi]
            labs.append(out)
        return a, labs


def load_clips(data_dir, known=None, union=False):
    """All training clips (or only those not in `known`, a dict name -> Clip, which is updated)."""
    paths = sorted(glob.glob(os.path.join(data_dir, "train", "clip_*.npz")))
    if not paths and known is None:
        sys.exit(f"no training clips in {data_dir}/train: run make_data.py first")
    if known is None:
        return [Clip(p, union) for p in paths]
    for p in paths:
        name = os.path.basename(p)
        if name not in known:
            try:
                known[name] = Clip(p, union)
            except (OSError, ValueError, KeyError, EOFError, zipfile.BadZipFile):   # a clip still being written
                pass
    return [known[k] for k in sorted(known)]


def is_validation(name):
    # every 25th clip (by its number) is held back from the updates and used for monitoring only
    return int(name[5:10]) % 25 == 7


def split_validation(clips):
    train = [c for c in clips if not is_validation(c.name)]
    val = [c for c in clips if is_validation(c.name)]
    return train, val


def kind_probabilities(clips, text):
    """Drawing probabilities per clip from "kind=weight,..." (other kinds weigh 1), or None."""
    if not text:
        return None
    weights = {k: float(v) for k, v in (t.split("=") for t in text.split(","))}
    w = np.array([weights.get(c.kind, 1.0) for c in clips], dtype=np.float64)
    return w / w.sum()


def draw_batch(rng, clips, batch, augment=True, probs=None):
    xs, ns, os_, cs = [], [], [], []
    for _ in range(batch):
        c = clips[int(rng.choice(len(clips), p=probs)) if probs is not None else int(rng.integers(0, len(clips)))]
        if augment and rng.random() < TAIL_WINDOWS:
            # a window hanging past the clip's end, as the last windows of every song do: the music
            # stops or dies away, and what follows (silence, dither) holds no notes
            j = int(rng.integers(max(-EDGE, c.n_frames - FRAMES + EDGE), max(-EDGE + 1, c.n_frames - EDGE)))
        else:
            j = int(rng.integers(-EDGE, max(-EDGE + 1, c.n_frames - FRAMES + EDGE)))
        a, (n, o, ct) = c.window(j)
        if augment and rng.random() < 0.25:
            c2 = clips[int(rng.integers(0, len(clips)))]
            j2 = int(rng.integers(-EDGE, max(-EDGE + 1, c2.n_frames - FRAMES + EDGE)))
            a2, (n2, o2, ct2) = c2.window(j2)
            a = a + a2 * 10 ** (rng.uniform(-12, 0) / 20)
            n, o, ct = np.maximum(n, n2), np.maximum(o, o2), np.maximum(ct, ct2)
        if augment:
            a = a * 10 ** (rng.uniform(-30, 6) / 20)
            if rng.random() < 0.25:
                rms = float(np.sqrt(np.mean(a ** 2)) + 1e-9)
                a = a + rng.standard_normal(len(a)).astype(np.float32) * rms * 10 ** (-rng.uniform(15, 45) / 20)
            peak = float(np.abs(a).max())
            if peak > 1.0:
                a = a / peak
            if rng.random() < 0.5:
                # the dither of a 16-bit file (or a decoder's noise floor) at its own level, whatever
                # the music's: near-silence is normalised up by the front end, and a faint tail in
                # dither must not become a note
                lsb = rng.uniform(0.5, 2.0) / 32768
                a = a + ((rng.random(len(a)) - rng.random(len(a))) * lsb).astype(np.float32)
            if rng.random() < QUIET_WINDOWS:
                # music 72 to 90 dB below full scale, stored in 16 bits: a few steps of the
                # file, the level of a reverb tail long after the last note-off; nothing to hear
                peak = float(np.abs(a).max())
                if peak > 0:
                    a = np.round(a / peak * 10 ** (-rng.uniform(72, 90) / 20) * 32768) / 32768
                n, o, ct = np.zeros_like(n), np.zeros_like(o), np.zeros_like(ct)
        xs.append(a.astype(np.float32))
        ns.append(n)
        os_.append(o)
        cs.append(ct)
    x = to_torch(np.stack(xs)).unsqueeze(-1)
    return x, to_torch(np.stack(ns)).float(), to_torch(np.stack(os_)).float(), to_torch(np.stack(cs)).float()


def blur_contour(c):
    k = torch.tensor([0.135, 0.607, 1.0, 0.607, 0.135]).reshape(1, 1, 5)
    b, t, f = c.shape
    y = F.conv1d(c.reshape(b * t, 1, f), k, padding=2).reshape(b, t, f)
    return torch.clamp(y, max=1.0)


def pool_time(m, width):
    """Max over `width` frames centred on each frame, per key ([batch, frames, keys])."""
    return F.max_pool1d(m.transpose(1, 2), width, 1, width // 2).transpose(1, 2)


def octave_neighbours(m):
    """1 where a key 12 or 24 semitones away (or a twelfth below) is on in m and this key is not."""
    out = torch.zeros_like(m)
    for k in OCTAVE_STEPS:
        if k > 0:
            out[..., k:] = torch.maximum(out[..., k:], m[..., :-k])
        else:
            out[..., :k] = torch.maximum(out[..., :k], m[..., -k:])
    return out * (1.0 - m)


def losses(net, x, n, o, c, split_weight=1.0, octave_weight=1.0, struck_weight=1.0):
    """split_weight: weight of the onset negatives inside a sounding note (away from its start) and of
    the note positives there, against one held note written as several; octave_weight: weight of the
    negatives an octave or two (or a twelfth) from a sounding key or an onset, against octave errors;
    struck_weight: an added weight of the onset negatives inside a sounding note within two frames of
    another key's onset (most held notes written twice restart where another note is struck)."""
    with torch.no_grad():
        feat = net.front(x)
    cl, nl, ol = net.features(feat)
    w = torch.ones(FRAMES)
    w[:8] = 0.3
    w[-8:] = 0.3
    w = w.reshape(1, FRAMES, 1)
    wn = w
    weighted = split_weight != 1.0 or octave_weight != 1.0 or struck_weight != 1.0
    if weighted:
        inside = n * (1.0 - pool_time(o, 5))      # a note sounding, two frames or more from any onset of its key
        wn = w * (1.0 + (split_weight - 1.0) * inside + (octave_weight - 1.0) * octave_neighbours(n))
    ln = (F.binary_cross_entropy_with_logits(nl, n, reduction="none") * wn).mean()
    # onsets are rare (about one cell in 1500): weight them up, and care less about the frames
    # right next to an onset, whose audio is nearly as much "the start" as the labelled frame
    near = pool_time(o, 3) - o
    wo = w * (1.0 - 0.7 * near)
    if weighted:
        struck = inside * pool_time(o.amax(dim=-1, keepdim=True), 5)   # ... and another key struck near by
        wo = wo * (1.0 + (split_weight - 1.0) * inside + (struck_weight - 1.0) * struck
                   + (octave_weight - 1.0) * octave_neighbours(pool_time(o, 3)))
    lo = (F.binary_cross_entropy_with_logits(ol, o, reduction="none", pos_weight=torch.tensor(ONSET_POS_WEIGHT))
          * wo).mean()
    lc = (F.binary_cross_entropy_with_logits(cl, blur_contour(c), reduction="none") * w).mean()
    return ln, lo, lc, (nl, ol, cl)


def evaluate_val(net, val, seed=99, windows=96):
    """Frame F1 of note > 0.3 and onset-peak F1 (+-1 frame) over fixed validation windows."""
    rng = np.random.default_rng(seed)
    net.eval()
    tp = fp = fn = 0
    otp = ofp = ofn = 0
    loss_sum = 0.0
    with torch.no_grad():
        for _ in range(windows // 8):
            x, n, o, c = draw_batch(rng, val, 8, augment=False)
            ln, lo, lc, (nl, ol, cl) = losses(net, x, n, o, c)
            loss_sum += float(ln + lo + 0.5 * lc)
            pn = torch.sigmoid(nl)[:, EDGE:FRAMES - EDGE] > 0.3
            tn = n[:, EDGE:FRAMES - EDGE] > 0.5
            tp += int((pn & tn).sum())
            fp += int((pn & ~tn).sum())
            fn += int((~pn & tn).sum())
            po = torch.sigmoid(ol)
            peak = (po[:, 1:-1] > po[:, :-2]) & (po[:, 1:-1] > po[:, 2:]) & (po[:, 1:-1] >= 0.5)
            peak = peak[:, EDGE - 1:FRAMES - EDGE - 1]
            to = o[:, EDGE:FRAMES - EDGE] > 0.5
            to_d = F.max_pool1d(to.float().transpose(1, 2), 3, 1, 1).transpose(1, 2) > 0.5
            pk_d = F.max_pool1d(peak.float().transpose(1, 2), 3, 1, 1).transpose(1, 2) > 0.5
            otp += int((peak & to_d).sum())
            ofp += int((peak & ~to_d).sum())
            ofn += int((to & ~pk_d).sum())
    net.train()

    def f1(a, b, c):
        return 2 * a / max(1, 2 * a + b + c)
    return {"val_loss": loss_sum / (windows // 8), "frame_f1": f1(tp, fp, fn), "onset_f1": f1(otp, ofp, ofn)}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--data", default=DATA_DIR)
    ap.add_argument("--steps", type=int, default=6000)
    ap.add_argument("--batch", type=int, default=8)
    ap.add_argument("--lr", type=float, default=2e-3)
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("--out", default=os.path.join(CKPT_DIR, "final.pt"))
    ap.add_argument("--export", default=os.path.join(EXPORT_DIR, "transcription.onnx"))
    ap.add_argument("--no-export", action="store_true")
    ap.add_argument("--eval-every", type=int, default=500)
    ap.add_argument("--max-minutes", type=float, default=65,
                    help="time budget: the schedule follows whichever of steps and time is further "
                         "along, and training ends when either runs out (0: steps only)")
    ap.add_argument("--max-clips", type=int, default=0, help="use only the first N clips (smoke test)")
    ap.add_argument("--width", type=int, default=32, help="channels of the note trunk")
    ap.add_argument("--front-width", type=int, default=16, help="channels of the full-resolution layers")
    ap.add_argument("--onset-width", type=int, default=16, help="channels of the onset branch")
    ap.add_argument("--dilations", default="1,2,4,8",
                    help="time dilations of the residual blocks, or TIMExPITCH (e.g. 1x12)")
    ap.add_argument("--onset-dilations", default="", help="time dilations of residual blocks in the onset branch")
    ap.add_argument("--union-labels", action="store_true",
                    help="a key sounds while any instrument holds it (only a re-strike on the same "
                         "channel ends a note's label)")
    ap.add_argument("--kind-weights", default="",
                    help="how often clips of a kind are drawn relative to others, e.g. band=2,bandgen=2")
    ap.add_argument("--split-weight", type=float, default=1.0,
                    help="weight of onsets wrongly found inside a held note (and of that note's frames)")
    ap.add_argument("--octave-weight", type=float, default=1.0,
                    help="weight of notes and onsets wrongly found an octave or two (or a twelfth) from a played key")
    ap.add_argument("--struck-weight", type=float, default=1.0,
                    help="added weight of onsets wrongly found inside a held note where another key is struck")
    ap.add_argument("--frozen-bn", action="store_true", help="keep BatchNorm statistics fixed (grown networks)")
    ap.add_argument("--freeze-front", action="store_true",
                    help="do not train the full-resolution layers and the contour head (a grown network's)")
    ap.add_argument("--warmup", type=int, default=300, help="warm-up steps (at most a tenth of the steps)")
    ap.add_argument("--resume", help="start from this checkpoint's weights (e.g. one made by grow.py)")
    ap.add_argument("--continue", dest="cont", action="store_true",
                    help="continue the run saved in --out (weights, optimiser, step, random state)")
    ap.add_argument("--stop-after", type=float, default=0,
                    help="save and stop after this many minutes without finishing the schedule "
                         "(resume later with --continue); 0: run to the end")
    ap.add_argument("--end-at", type=int, default=0,
                    help="with --continue: end the schedule at this step instead of the saved one "
                         "(the cosine decay is recomputed from the step reached; 0: keep the saved end)")
    ap.add_argument("--save-minutes", type=float, default=10, help="save a resumable checkpoint this often")
    ap.add_argument("--reload-every", type=int, default=0,
                    help="every N steps, pick up training clips that appeared since the start (0: never)")
    args = ap.parse_args()

    from model import TranscriptionNet, count_params, parse_dilations, time_receptive_field

    torch.set_num_threads(args.threads)
    torch.manual_seed(args.seed)
    rng = np.random.default_rng(args.seed)
    t0 = time.time()
    resumed = None
    if args.cont:
        if not os.path.exists(args.out):
            sys.exit(f"--continue: no checkpoint at {args.out}")
        resumed = torch.load(args.out, map_location="cpu")
        if resumed.get("done"):
            sys.exit(f"{args.out} is a finished run; nothing to continue")
        saved_args = resumed["args"]
        # the run's shape and schedule come from the checkpoint; where the data lives and how long
        # this session may train come from the command line
        for k in ("steps", "batch", "lr", "seed", "eval_every", "width", "front_width", "onset_width",
                  "dilations", "frozen_bn", "warmup", "freeze_front", "onset_dilations", "union_labels",
                  "kind_weights", "split_weight", "octave_weight", "struck_weight"):
            setattr(args, k, saved_args.get(k, getattr(args, k)))
        args.max_minutes = 0
        if args.end_at:
            if args.end_at <= int(resumed["step"]):
                sys.exit(f"--end-at {args.end_at}: the run is already at step {resumed['step']}")
            args.steps = args.end_at
    known = {}
    clips = load_clips(args.data, known, args.union_labels)
    if args.max_clips:
        clips = clips[:args.max_clips]
    train, val = split_validation(clips) if len(clips) >= 25 else (clips, clips)
    if not train:
        sys.exit(f"no training clips in {args.data}/train: run make_data.py first")
    probs = kind_probabilities(train, args.kind_weights)

    def describe():
        secs = sum(len(c.audio) for c in train) / SAMPLE_RATE
        n_notes = int(sum(c.onset.sum() for c in train))
        return secs, n_notes
    secs, n_notes = describe()
    print(f"data: {len(train)} training clips ({secs / 3600:.2f} h, {n_notes} notes), "
          f"{len(val)} validation clips; loaded in {time.time() - t0:.0f} s", flush=True)

    config = {"ca": args.front_width, "cb": args.width, "co": args.onset_width,
              "dilations": parse_dilations(args.dilations)}
    if args.onset_dilations:
        config["onset_dilations"] = parse_dilations(args.onset_dilations)
    if args.frozen_bn:
        config["frozen_bn"] = True
    rf_note, rf_onset = time_receptive_field(config["dilations"], config.get("onset_dilations", ()))
    if max(rf_note, rf_onset) > EDGE:
        print(f"warning: the network looks {rf_note} (note) and {rf_onset} (onset) frames to each side, more "
              f"than the {EDGE} the host drops at each window edge, so window joins can show", flush=True)
    net = TranscriptionNet(**config)
    net.train()
    if args.resume and not args.cont:
        net.load_state_dict(torch.load(args.resume, map_location="cpu")["model"])
    if args.freeze_front:
        net.freeze_front = True
        for m in (net.a1, net.a2, net.contour_head):
            for p in m.parameters():
                p.requires_grad_(False)
    print(f"model: {count_params(net)} parameters, {json.dumps(config)}, receptive field in time "
          f"+-{rf_note} (note) +-{rf_onset} (onset) frames"
          + (" (full-resolution layers frozen)" if args.freeze_front else ""), flush=True)
    opt = torch.optim.AdamW([p for p in net.parameters() if p.requires_grad], lr=args.lr, weight_decay=1e-4)
    warm = min(args.warmup, args.steps // 10 + 1)
    start_step = 0
    history = []
    prior_minutes = 0.0
    if resumed is not None:
        net.load_state_dict(resumed["model"])
        opt.load_state_dict(resumed["optimizer"])
        rng.bit_generator.state = resumed["numpy_rng"]
        torch.set_rng_state(resumed["torch_rng"])
        start_step = int(resumed["step"])
        history = list(resumed.get("validation", []))
        prior_minutes = float(resumed.get("train_minutes", 0.0))
        print(f"continuing {args.out} at step {start_step}/{args.steps} "
              f"({prior_minutes:.1f} min trained before)", flush=True)

    def progress(step):
        p = step / args.steps
        if args.max_minutes:
            p = max(p, (time.time() - t_train) / 60 / args.max_minutes)
        return min(1.0, p)

    def lr_at(step):
        if step < warm:
            return args.lr * (step + 1) / warm
        p = progress(step)
        return 3e-5 + (args.lr - 3e-5) * 0.5 * (1 + math.cos(math.pi * p))

    os.makedirs(os.path.dirname(os.path.abspath(args.out)), exist_ok=True)
    t_train = time.time()
    run = {"ln": 0.0, "lo": 0.0, "lc": 0.0, "k": 0}
    saved = [start_step]
    last_save = [time.time()]

    def save(steps_done, validate=True, done=False):
        if validate:
            v = evaluate_val(net, val)
            v["step"] = steps_done
            history.append(v)
            print(f"  validation: loss {v['val_loss']:.4f} frame F1 {v['frame_f1']:.3f} onset F1 {v['onset_f1']:.3f}",
                  flush=True)
        # weights, optimiser and random state: enough to continue the run exactly where it stopped
        ck = {"model": net.state_dict(), "config": config, "step": steps_done, "args": vars(args),
              "validation": history, "optimizer": opt.state_dict(), "numpy_rng": rng.bit_generator.state,
              "torch_rng": torch.get_rng_state(), "train_minutes": prior_minutes + (time.time() - t_train) / 60,
              "done": done}
        tmp = args.out + ".tmp"
        torch.save(ck, tmp)
        os.replace(tmp, args.out)
        saved[0] = steps_done
        last_save[0] = time.time()

    # SIGTERM (e.g. `kill PID`) stops the run at the next step with a resumable checkpoint
    import signal
    term = []
    signal.signal(signal.SIGTERM, lambda *_: term.append(1))

    step = start_step - 1
    stopped = False
    for step in range(start_step, args.steps):
        if term:
            print(f"stopping on request at step {step} (continue with --continue)", flush=True)
            step -= 1
            stopped = True
            break
        if step >= warm and progress(step) >= 1.0:
            print(f"time budget of {args.max_minutes} min reached after {step} steps", flush=True)
            step -= 1
            break
        if args.stop_after and time.time() - t_train >= args.stop_after * 60:
            print(f"stopping after {args.stop_after} min at step {step} (continue with --continue)", flush=True)
            step -= 1
            stopped = True
            break
        if args.reload_every and step > start_step and step % args.reload_every == 0:
            n_before = len(known)
            clips = load_clips(args.data, known, args.union_labels)
            if len(known) != n_before:
                train, val = split_validation(clips)
                probs = kind_probabilities(train, args.kind_weights)
                secs, n_notes = describe()
                print(f"data: now {len(train)} training clips ({secs / 3600:.2f} h), {len(val)} validation clips",
                      flush=True)
        for g in opt.param_groups:
            g["lr"] = lr_at(step)
        x, n, o, c = draw_batch(rng, train, args.batch, probs=probs)
        ln, lo, lc, _ = losses(net, x, n, o, c, args.split_weight, args.octave_weight, args.struck_weight)
        loss = ln + lo + 0.5 * lc
        opt.zero_grad()
        loss.backward()
        torch.nn.utils.clip_grad_norm_(net.parameters(), 1.0)
        opt.step()
        run["ln"] += float(ln); run["lo"] += float(lo); run["lc"] += float(lc); run["k"] += 1
        last = step == args.steps - 1 or (step + 1 >= warm and progress(step + 1) >= 1.0)
        if (step + 1) % 100 == 0 or last:
            k = run["k"]
            el = time.time() - t_train
            print(f"step {step + 1}/{args.steps} lr {lr_at(step):.2e} note {run['ln'] / k:.4f} onset {run['lo'] / k:.4f} "
                  f"contour {run['lc'] / k:.4f}  {el / 60:.1f} min, {el / (step + 1 - start_step):.2f} s/step",
                  flush=True)
            run = {"ln": 0.0, "lo": 0.0, "lc": 0.0, "k": 0}
        if (step + 1) % args.eval_every == 0 or last:
            save(step + 1, done=last)
        elif time.time() - last_save[0] >= args.save_minutes * 60:
            save(step + 1, validate=False)
    if saved[0] != step + 1 or stopped:
        save(step + 1, validate=not stopped or saved[0] != step + 1, done=not stopped)
    train_min = (time.time() - t_train) / 60
    summary = {"train_clips": len(train), "train_hours": secs / 3600, "train_notes": n_notes,
               "steps": step + 1, "batch": args.batch, "train_minutes": train_min,
               "train_minutes_all_sessions": prior_minutes + train_min, "finished": not stopped,
               "total_minutes": (time.time() - t0) / 60, "final_validation": history[-1] if history else None}
    print("summary: " + json.dumps(summary), flush=True)
    with open(os.path.splitext(args.out)[0] + ".summary.json", "w") as f:
        json.dump(summary, f, indent=1)
    if not args.no_export and not stopped:
        import export as ex

        net2, _ = ex.load_checkpoint(args.out)
        size = ex.export(net2, args.export)
        net3, _ = ex.load_checkpoint(args.out)
        facts = ex.check(args.export, net=net3)
        print(f"exported {args.export}: {size} bytes; check: {json.dumps(facts)}", flush=True)


if __name__ == "__main__":
    main()
