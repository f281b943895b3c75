#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Builds featgen and writes the standard feature sets under training/cache/:
#   train_s1.feat, train_s2.feat (30 000 five-second clips each, seeds 1 and 2),
#   train_s3_floor30.feat … train_s6_floor30.feat (seeds 3 to 6, speech files with an
#   audible floor of their own left out),
#   train_s7_var50.feat … train_s12_var50.feat (seeds 7 to 12, as the floor30 sets and
#   half of the real-noise draws varied: speed, reversal, a second recording, gating),
#   val_s1001.feat (2 000 clips of the validation speakers and noises).
# With seeds after the threads it writes only train_sN_var50.feat for each of them (the later
# stages of the training use sets 13 and up, three new ones each). REVERB=P puts that share
# of the speech clips of those sets in synthetic rooms (train_sN_var50_revPP.feat, PP = 100 P);
# IMPULSIVE=P gives that share of their noisy clips a train of impacts (…_impPP.feat), and
# CRUNCH=Q makes that share of the impact sources crunches (…_impPP_crQQ.feat), and CUT=R
# cuts that share of the impact trains from the noise recordings (…_cutRR.feat).
# Each training set takes 4.3 GB and about 1.5 minutes at 8 threads; the standard ones make 52 GB.
# BINS=K (the second-generation network's sets) writes each frame's log bin powers of bins
# 0..K-1 as well (featgen --bins), into train_bNN.feat (12 000 clips, 6.3 GB at K = 192, under
# a minute at 8 threads) and val_b1001.feat (1 000 validation clips); IMPULSIVE applies to them
# as above. Without seeds it writes val_b1001.feat and train_b71.feat … train_b74.feat, the
# sets the shipped network's last stage read (train_b73 with impacts in 40 % of the clips).
# WAVES=1 with BINS (the output-domain training) also writes each clip's noisy and clean samples
# (featgen --waves, feature file version 3, +3.8 GB per 12 000 clips) into train_wNN.feat and
# val_w1001.feat.
# Usage: training/make_features.sh [DATA_DIR] [THREADS] [SEED...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
data=${1:-${AUDIODENOISE_DATA:-$root/../shared/data}}
threads=${2:-$(nproc)}
shift $(($# < 2 ? $# : 2))
build="$root/build-training"
cache="$root/training/cache"
mkdir -p "$cache"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"$threads" --target featgen >/dev/null
/usr/bin/python3 "$root/training/make_lists.py" --data "$data" --out "$cache/lists"
fg="$build/training/featgen/featgen"
gen() {  # out split clips seed [extra...]
  local out=$1 split=$2 clips=$3 seed=$4
  shift 4
  [ -e "$cache/$out" ] || "$fg" --data "$data" --lists "$cache/lists" --out "$cache/$out" --split "$split" \
    --clips "$clips" --seed "$seed" --threads "$threads" "$@"
}
if [ -n "${BINS:-}" ]; then
  kind=b
  waves=()
  if [ -n "${WAVES:-}" ]; then
    kind=w
    waves=(--waves)
  fi
  bins() {  # seed [extra...]
    local s=$1
    shift
    gen train_$kind$s.feat train 12000 "$s" --bins "$BINS" "${waves[@]}" --max-speech-floor-db -30 --noise-variety 0.5 "$@"
  }
  gen val_${kind}1001.feat validation 1000 1001 --bins "$BINS" "${waves[@]}"
  if [ $# -gt 0 ]; then
    for s in "$@"; do bins "$s" --impulsive "${IMPULSIVE:-0}"; done
  else
    bins 71
    bins 72
    bins 73 --impulsive 0.4
    bins 74
  fi
  exit 0
fi
if [ $# -gt 0 ]; then
  reverb=${REVERB:-0}
  impulsive=${IMPULSIVE:-0}
  crunch=${CRUNCH:-0}
  cut=${CUT:-0}
  suffix=$(awk -v p="$reverb" -v q="$impulsive" -v r="$crunch" -v s="$cut" 'BEGIN {
    if (p > 0) printf "_rev%02d", int(100 * p + 0.5)
    if (q > 0) printf "_imp%02d", int(100 * q + 0.5)
    if (q > 0 && r > 0) printf "_cr%02d", int(100 * r + 0.5)
    if (q > 0 && s > 0) printf "_cut%02d", int(100 * s + 0.5) }')
  for s in "$@"; do
    gen train_s${s}_var50${suffix}.feat train 30000 $s --max-speech-floor-db -30 --noise-variety 0.5 \
      --reverb "$reverb" --impulsive "$impulsive" --crunch "$crunch" --cut-impacts "$cut"
  done
  exit 0
fi
gen train_s1.feat train 30000 1
gen train_s2.feat train 30000 2
gen train_s3_floor30.feat train 30000 3 --max-speech-floor-db -30
gen train_s4_floor30.feat train 30000 4 --max-speech-floor-db -30
gen train_s5_floor30.feat train 30000 5 --max-speech-floor-db -30
gen train_s6_floor30.feat train 30000 6 --max-speech-floor-db -30
for s in $(seq 7 12); do
  gen train_s${s}_var50.feat train 30000 $s --max-speech-floor-db -30 --noise-variety 0.5
done
gen val_s1001.feat validation 2000 1001
