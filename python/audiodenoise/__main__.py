# SPDX-License-Identifier: BSD-3-Clause
"""python3 -m audiodenoise IN OUT: denoises one audio file, as the command-line tool does."""

from __future__ import annotations

import argparse
import math
import os
import sys
from typing import List, Optional

EXIT_USAGE = 2
EXIT_INPUT = 3
EXIT_UNSUPPORTED = 4
EXIT_MODEL = 5
EXIT_OUTPUT = 6
EXIT_LIBRARY = 7

_EPILOG = ("exit codes: 0 done, 2 usage (also OUT being IN), 3 input missing or unreadable (the system cannot "
           "give its bytes), 4 input read but not audio it takes (unknown, damaged or cut short, or an unsupported "
           "rate or channel count), 5 model missing or rejected, 6 output not written, 7 library refused a "
           "block; the command-line tool's codes, by its rule (audiodenoise(1)).")


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> None:  # type: ignore[override]
        self.print_usage(sys.stderr)
        self.exit(EXIT_USAGE, f"{self.prog}: {message}\n")


def _number(low: float, high: float):
    def parse(text: str) -> float:
        try:
            value = float(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
        if math.isnan(value) or not low <= value <= high:
            raise argparse.ArgumentTypeError(f"{text} is outside {low:g}..{high:g}")
        return value
    return parse


def _limit(text: str) -> float:
    return math.inf if text == "none" else _number(0, math.inf)(text)


def _shown(defaults: dict, key: str) -> str:
    if key not in defaults:
        return "unknown while the library cannot be loaded"
    value = defaults[key]
    return "none" if value is None else f"{value:g}"


def _path(text: str) -> str:
    if not text:
        raise argparse.ArgumentTypeError("empty path")
    return text


def parser() -> argparse.ArgumentParser:
    try:
        import audiodenoise
        defaults = audiodenoise.defaults()
    except (ImportError, OSError):  # the help still shows, without the library's values
        defaults = {}
    p = _Parser(prog="python3 -m audiodenoise", epilog=_EPILOG,
                description="Denoises speech in an audio file. OUT has the rate, channels and "
                            "length of IN and lines up with it sample for sample; its container "
                            "follows its extension (or --format), keeping IN's sample format "
                            "where it can. Each channel is denoised on its own.")
    p.add_argument("input", metavar="IN", type=_path, help="any file libsndfile reads")
    p.add_argument("output", metavar="OUT", type=_path, help="written atomically: a failure leaves no partial file")
    p.add_argument("--model", metavar="FILE", type=_path,
                   help="network model (default: the one built into the library)")
    floor = p.add_mutually_exclusive_group()
    floor.add_argument("--low-band-floor", metavar="F", type=_number(0, 1),
                       help="0..1: the least gain at 0 Hz, falling to none at 3 kHz; the higher, the more "
                            "noise is left there (default: the library's, %s)" % _shown(defaults, "low_band_floor"))
    floor.add_argument("--mask", metavar="VALUE", type=_number(0, 1),
                       help="the older spelling: --low-band-floor 1-VALUE")
    p.add_argument("--attenuation-limit", metavar="DB", type=_limit,
                   help="remove at most DB decibels of noise, or none for no limit (default: the library's, %s)"
                        % _shown(defaults, "attenuation_limit_db"))
    p.add_argument("--first-channel", action="store_true",
                   help="denoise the first channel and write it to every channel")
    p.add_argument("--band-limited", action="store_true", help="remove the output above 8 kHz")
    p.add_argument("--band-gains", action="store_true",
                   help="the network's band gains as they are, not refined bin by bin")
    p.add_argument("--bypass", action="store_true", help="switch denoising off (checks the file chain)")
    p.add_argument("--format", help="output container, e.g. WAV, FLAC, OGG (default: from OUT's extension)")
    p.add_argument("--subtype", help="output sample format, e.g. PCM_16, FLOAT, OPUS")
    p.add_argument("-q", "--quiet", action="store_true", help="print nothing but errors")
    p.add_argument("--version", action="store_true", help="print the versions and exit")
    return p


def main(argv: Optional[List[str]] = None) -> int:
    args_list = sys.argv[1:] if argv is None else argv
    if "--version" in args_list:
        import audiodenoise
        print(f"audiodenoise {audiodenoise.__version__} (library {audiodenoise.version()}, "
              f"{audiodenoise.library_path()})")
        return 0
    args = parser().parse_args(args_list)
    import audiodenoise
    from audiodenoise import _core, _files

    try:
        model = audiodenoise.Model(args.model) if args.model else None
    except audiodenoise.AudioDenoiseError as e:
        print(f"audiodenoise: {e}", file=sys.stderr)
        return EXIT_MODEL

    if args.quiet:
        _silence_libraries()
    show = not args.quiet and sys.stderr.isatty()

    def progress(done: int, total: int) -> None:
        if show and total > 0:
            print(f"\r{args.input}: {100 * done // total:3d}%", end="", file=sys.stderr, flush=True)

    try:
        result = audiodenoise.denoise_file(
            args.input, args.output, model=model, attenuation_limit_db=args.attenuation_limit,
            channels="first" if args.first_channel else "each",
            low_band_floor=args.low_band_floor if args.mask is None else 1.0 - args.mask,
            band_limited=args.band_limited, bypass=args.bypass, refine_bins=not args.band_gains,
            format=args.format,
            subtype=args.subtype, progress=progress)
    except _files.SameFileError as e:
        return _fail(e, EXIT_USAGE, show)  # as the command-line tool: a usage error, nothing read
    except _files.InputFormatError as e:
        return _fail(e, EXIT_UNSUPPORTED, show)
    except _files.InputFileError as e:
        return _fail(e, EXIT_INPUT, show)
    except _files.OutputFileError as e:
        return _fail(e, EXIT_OUTPUT, show)
    except _core.UnsupportedError as e:
        return _fail(e, EXIT_UNSUPPORTED, show)
    except (_core.ModelFileError, _core.BadModelError) as e:
        return _fail(e, EXIT_MODEL, show)
    except audiodenoise.AudioDenoiseError as e:
        return _fail(e, EXIT_LIBRARY, show)
    if show:
        print(file=sys.stderr)
    if not args.quiet:
        audio = result.frames / result.rate
        print(f"{args.input} -> {args.output}: {audio:.2f} s of audio in {result.seconds:.2f} s "
              f"({result.seconds / audio if audio else 0:.4f} x real time)", file=sys.stderr)
    return 0


def _silence_libraries() -> None:
    """Keeps what the decoders print on their own (mpg123's warnings) out of a quiet run:
    descriptor 2 goes to /dev/null, and sys.stderr on to the real standard error."""
    try:
        own = os.dup(2)
        null = os.open(os.devnull, os.O_WRONLY)
    except OSError:
        return
    os.dup2(null, 2)
    os.close(null)
    sys.stderr = os.fdopen(own, "w", buffering=1)


def _fail(error: Exception, code: int, show: bool) -> int:
    if show:
        print(file=sys.stderr)
    print(f"audiodenoise: {error}", file=sys.stderr)
    return code


if __name__ == "__main__":
    sys.exit(main())
