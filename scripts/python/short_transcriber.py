"""Transcribes a clip's media with faster-whisper for Corvane's shorts pipeline.

Run as `python -m short_transcriber --media FILE --output FILE.json ...`; on success
it leaves a UTF-8 JSON transcript record at the output path and exits 0:
{"provider", "language", "segments": [{"start", "end", "text"}], "text"}.
Importing the module fails when faster-whisper is not installed, which is how the
program tells whether this backend can run.
"""

import argparse
import json
import os
import sys
import tempfile

try:
    from faster_whisper import WhisperModel
except ImportError as error:  # the program's probe reports this backend as missing
    raise ImportError(
        "faster-whisper is not installed for this interpreter (pip install faster-whisper)"
    ) from error

PROVIDER = "faster_whisper"


def parse_arguments(argv):
    parser = argparse.ArgumentParser(prog="short_transcriber", description=__doc__.splitlines()[0])
    parser.add_argument("--media", required=True)
    parser.add_argument("--output", required=True)
    parser.add_argument("--model", default="small")
    parser.add_argument("--device", default="cpu")
    parser.add_argument("--compute-type", default="int8")
    parser.add_argument("--language", default="ja")
    parser.add_argument("--download-root", default=None)
    return parser.parse_args(argv)


def transcribe(arguments):
    model = WhisperModel(
        arguments.model,
        device=arguments.device,
        compute_type=arguments.compute_type,
        download_root=arguments.download_root,
    )
    pieces, info = model.transcribe(arguments.media, language=arguments.language, vad_filter=True)
    segments = []
    for piece in pieces:
        text = str(piece.text or "").strip()
        if text:
            segments.append({"start": float(piece.start), "end": float(piece.end), "text": text})
    language = getattr(info, "language", None) or arguments.language
    return {
        "provider": PROVIDER,
        "language": language,
        "segments": segments,
        "text": "".join(segment["text"] for segment in segments),
    }


def write_record(path, record):
    # Written beside the target and moved into place, so a half-written file never
    # passes for a transcript.
    folder = os.path.dirname(os.path.abspath(path))
    os.makedirs(folder, exist_ok=True)
    handle, partial = tempfile.mkstemp(prefix=".short_transcriber-", suffix=".json", dir=folder)
    try:
        with os.fdopen(handle, "w", encoding="utf-8") as out:
            json.dump(record, out, ensure_ascii=False, indent=2)
            out.write("\n")
        os.replace(partial, path)
    except BaseException:
        if os.path.exists(partial):
            os.remove(partial)
        raise


def main(argv=None):
    arguments = parse_arguments(sys.argv[1:] if argv is None else argv)
    if not os.path.isfile(arguments.media):
        print(f"Media file not found: {arguments.media}", file=sys.stderr)
        return 2
    if arguments.download_root:
        os.makedirs(arguments.download_root, exist_ok=True)
    try:
        record = transcribe(arguments)
    except Exception as error:  # reported to the caller through the exit code and standard error
        print(f"{type(error).__name__}: {error}", file=sys.stderr)
        return 1
    write_record(arguments.output, record)
    return 0


if __name__ == "__main__":
    sys.exit(main())
