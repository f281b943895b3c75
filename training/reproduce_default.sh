#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Rebuilds models/default.tdnm from nothing: the feature sets, then every training stage of
# its lineage with the settings it was trained with, then the export. Each stage is a
# resumable train.py run under training/runs/repro/, so the script can be stopped and
# started again (a finished stage is skipped: its run resumes at its last step and ends).
# About fourteen hours of training at 3 threads per stage on an idle 15-core machine; threads
# change the rounding, so the weights come out close to, not bit-identical with, the shipped ones.
# Usage: training/reproduce_default.sh [DATA_DIR] [OUT.tdnm]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
data_dir=${1:-${AUDIODENOISE_DATA:-$root/../shared/data}}
out=${2:-$root/training/runs/repro/default.tdnm}
threads=${TRAIN_THREADS:-3}
c=training/cache
runs=training/runs/repro
mkdir -p "$runs"
py=/usr/bin/python3

training/make_features.sh "$data_dir"

stage() {  # name, then train.py options
  local name=$1
  shift
  $py training/train.py --runs "$runs" --run "$name" --val $c/val_s1001.feat --threads "$threads" \
    --batch 128 --bptt 100 --lr-floor 0.02 --clip-grad 1 "$@"
}
take() { $py training/take_weights.py "$@" >/dev/null; }

# From scratch on one set; the next stage starts from its raw weights at step 3500.
stage r1_base --train $c/train_s1.feat --epochs 6 --lr 2e-3 --seed 1 --val-every 500 --stop-step 3500
take $runs/r1_base/last.pt $runs/r1_step3500.pt
# Fresh clips without noisy references, weight averaging.
stage r3_warm_floor30 --train $c/train_s3_floor30.feat $c/train_s4_floor30.feat --epochs 3 --lr 1.5e-3 \
  --seed 3 --ema 0.999 --val-every 500 --init $runs/r1_step3500.pt
# Two polishing runs over the four first sets at falling learning rates.
all4="$c/train_s1.feat $c/train_s2.feat $c/train_s3_floor30.feat $c/train_s4_floor30.feat"
stage r6_polish --train $all4 --epochs 0.8 --lr 7e-4 --seed 6 --ema 0.999 --val-every 500 \
  --init $runs/r3_warm_floor30/best.pt
stage r7_polish2 --train $all4 --epochs 0.5 --lr 4e-4 --seed 7 --ema 0.999 --val-every 400 \
  --init $runs/r6_polish/best.pt
# The envelope-correlation term on fresh sets.
stage r8_c30 --train $c/train_s5_floor30.feat $c/train_s6_floor30.feat --epochs 1 --lr 3e-4 --seed 15 \
  --ema 0.999 --corr-weight 3 --val-every 400 --init $runs/r7_polish2/best.pt
take $runs/r8_c30/last.pt $runs/r8_c30_final.pt --ema
# Fresh sets with varied noise, a higher learning rate, then a larger correlation weight.
stage r10_c_lr6 --train $c/train_s7_var50.feat $c/train_s8_var50.feat $c/train_s9_var50.feat --epochs 1 \
  --lr 6e-4 --seed 33 --ema 0.999 --corr-weight 3 --val-every 500 --init $runs/r8_c30_final.pt
take $runs/r10_c_lr6/last.pt $runs/r10_c_lr6_final.pt --ema
stage r11_d --train $c/train_s10_var50.feat $c/train_s5_floor30.feat $c/train_s6_floor30.feat --epochs 0.7 \
  --lr 6e-4 --seed 44 --ema 0.999 --corr-weight 10 --val-every 500 --init $runs/r10_c_lr6_final.pt
take $runs/r11_d/last.pt $runs/r11_d_final.pt --ema
stage r12_b --train $c/train_s11_var50.feat $c/train_s12_var50.feat --epochs 1 --lr 1e-3 --seed 52 \
  --ema 0.999 --corr-weight 10 --val-every 500 --init $runs/r11_d_final.pt
take $runs/r12_b/last.pt $runs/r12_b_final.pt --ema
# Half-epoch stages on three fresh sets each; the second widens the network to 136 units
# per layer (the new units start with zero outgoing weights, so the gains carry over).
# A stage writes its sets, trains, keeps its weights and deletes its sets again (13 GB each
# time); a stage whose weights exist is skipped.
# The feature sets of a stage are train_sN_var50${suffix}.feat, written by make_features.sh
# with the IMPULSIVE and CRUNCH shares exported beside the suffix.
suffix=
half() {  # name, init, seed, lr, sets..., then options after --
  local name=$1 init=$2 seed=$3 lr=$4
  shift 4
  local seeds=() data=()
  while [ $# -gt 0 ] && [ "$1" != -- ]; do seeds+=("$1"); data+=("$c/train_s$1_var50${suffix}.feat"); shift; done
  [ $# -gt 0 ] && shift
  [ -e $runs/${name}_final.pt ] && return 0
  training/make_features.sh "$data_dir" "$(nproc)" "${seeds[@]}"
  stage "$name" --train "${data[@]}" --epochs 0.5 --lr "$lr" --seed "$seed" --ema 0.999 --corr-weight 10 \
    --val-every 1000 --init "$init" "$@"
  take $runs/$name/last.pt $runs/${name}_final.pt --ema
  for s in "${seeds[@]}"; do [ "$s" -ge 13 ] && rm -f "$c/train_s${s}_var50${suffix}.feat"; done
  return 0
}
half r13_a $runs/r12_b_final.pt 61 1e-3 7 8 9
half r14_wb $runs/r13_a_final.pt 74 1e-3 13 14 15 -- --hidden 136
half r15_wc $runs/r14_wb_final.pt 77 2e-3 16 17 18
half r16_wc $runs/r15_wc_final.pt 83 2e-3 19 20 21
half r17_wc $runs/r16_wc_final.pt 92 2e-3 22 23 24
half r18_wc $runs/r17_wc_final.pt 102 2e-3 25 26 27
half r19_wc2 $runs/r18_wc_final.pt 113 1.5e-3 28 29 30
# Then seven more at lr 1.5e-3; from r21 speech attenuation costs 3 instead of 2, and r22 adds
# the skip path from the band energies to the output (zero weights, so the gains carry over).
half r20_a $runs/r19_wc2_final.pt 121 1.5e-3 31 32 33
half r21_p3 $runs/r20_a_final.pt 134 1.5e-3 34 35 36 -- --speech-price 3
half r22_s $runs/r21_p3_final.pt 141 1.5e-3 37 38 39 -- --speech-price 3 --skip
half r23_s $runs/r22_s_final.pt 151 1.5e-3 40 41 42 -- --speech-price 3
half r24_s $runs/r23_s_final.pt 161 1.5e-3 43 44 45 -- --speech-price 3
half r25_s $runs/r24_s_final.pt 171 1.5e-3 46 47 48 -- --speech-price 3
half r26_s $runs/r25_s_final.pt 181 1.5e-3 49 50 51 -- --speech-price 3
# v8: two lines from v7 on the gain left in pauses, one priced per band, one on the noise
# power let through per frame and then also on the level taken from speech bands; their
# third stages averaged, and that average averaged with v7 again.
half r27_pb05 $runs/r26_s_final.pt 191 1.5e-3 52 53 54 -- --speech-price 3 --pause-weight 0.5
half r27_pp05 $runs/r26_s_final.pt 192 1.5e-3 52 53 54 -- --speech-price 3 --pause-weight 0.5 --pause-power
half r28_pk $runs/r27_pp05_final.pt 201 1.5e-3 52 53 54 -- --speech-price 3 --pause-weight 0.5 --pause-power \
  --keep-weight 3
half r29_pb $runs/r27_pb05_final.pt 213 1.5e-3 55 56 57 -- --speech-price 3 --pause-weight 0.5
half r29_pk $runs/r28_pk_final.pt 212 1.5e-3 55 56 57 -- --speech-price 3 --pause-weight 0.5 --pause-power \
  --keep-weight 1.5
# From v9 on, each stage trains both lines side by side: the per-band one (pb) and the power
# one with the speech-level price (pk), the latter with the next seed.
lines() {  # pb name, pk name, pb init, pk init, pb seed, pause weight, sets...
  local pb=$1 pk=$2 pb_init=$3 pk_init=$4 seed=$5 weight=$6
  shift 6
  half "$pb" "$pb_init" "$seed" 1.5e-3 "$@" -- --speech-price 3 --pause-weight "$weight"
  half "$pk" "$pk_init" $((seed + 1)) 1.5e-3 "$@" -- --speech-price 3 --pause-weight "$weight" --pause-power \
    --keep-weight 1.5
}
# (v8 was the mean of v7 and the average of r29_pb and r29_pk.) v9: one more stage of each
# line on three fresh sets, and the average of the two.
lines r31_pb r31_pk $runs/r29_pb_final.pt $runs/r29_pk_final.pt 231 0.5 58 59 60
# (v9 was the average of r31_pb and r31_pk.) v10: one more stage of each line on the same
# three sets with the pause prices doubled, and the average of the two.
lines r33_pb1 r33_pk2 $runs/r31_pb_final.pt $runs/r31_pk_final.pt 251 1.0 58 59 60
$py training/average_weights.py $runs/v10.pt $runs/r33_pb1_final.pt $runs/r33_pk2_final.pt >/dev/null
# v11: three more stages of each line with v10's settings on sets whose noise has trains of
# impacts (knocks, thumps, clicks; in the last stage crunches too), then the average of the
# two lines' last stages averaged with v10.
export IMPULSIVE=0.4 CRUNCH=0
suffix=_imp40
lines r41_pb_imp r41_pk_imp $runs/r33_pb1_final.pt $runs/r33_pk2_final.pt 261 1.0 64 65 66
lines r42_pb_imp r42_pk_imp $runs/r41_pb_imp_final.pt $runs/r41_pk_imp_final.pt 271 1.0 67 68 69
export IMPULSIVE=0.6 CRUNCH=0.3
suffix=_imp60_cr30
lines r43_pb_cr r43_pk_cr $runs/r42_pb_imp_final.pt $runs/r42_pk_imp_final.pt 281 1.0 70 71 72
$py training/average_weights.py $runs/soup_r43.pt $runs/r43_pb_cr_final.pt $runs/r43_pk_cr_final.pt >/dev/null
$py training/average_weights.py $runs/v11.pt $runs/v10.pt $runs/soup_r43.pt >/dev/null
$py training/export_model.py $runs/v11.pt "$out"
