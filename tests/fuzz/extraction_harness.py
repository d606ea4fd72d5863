# Runs the installer's own extraction script in this one interpreter, once per line on standard
# input, so that the entry-name fuzzer need not start an interpreter for every input. Arguments:
# the script's text, the archive, the destination. Answers one line per run.
import contextlib
import io
import sys

script, archive, destination = sys.argv[1:4]

# Defining the script's functions also runs its own entry, which fails at once for want of
# arguments and reports that on a standard error of its own.
namespace = {"__name__": "extraction"}
sys.argv = [sys.argv[0]]
with contextlib.redirect_stderr(io.TextIOWrapper(io.BytesIO())):
    try:
        exec(compile(script, "extraction", "exec"), namespace)
    except SystemExit:
        pass
extract, Refused = namespace["main"], namespace["Refused"]

for _ in sys.stdin:
    try:
        with contextlib.redirect_stdout(io.StringIO()) as output:
            extract(archive, destination, destination)
        reply = "done" if "EXTRACT_DONE" in output.getvalue() else "unfinished"
    except Refused as error:
        reply = "refused " + str(error).split(":")[0]
    except OSError as error:
        # Names the file system will not take (too long, a file where a folder must go).
        reply = "failed " + type(error).__name__
    except Exception as error:
        reply = "error " + type(error).__name__ + ": " + str(error)
    print(reply, flush=True)
