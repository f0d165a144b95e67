# The `table` rule of workflow/Snakefile: the reports of the entries that
# were read, in the entries' order, as one tab-separated table with a
# header: "entry", then the report's columns, named after what a line of
# vontral's holds (vontral --help):
#
#   residue_1 residue_2 distance                       a report
#   ... atom_1 atom_2                                  with --closest-atoms
#   model ...                                          with --each-model
#   residue_1 residue_2 count fraction smallest        with --frequencies
#
# Fields are quoted as Python's csv module (and pandas) quote them, which
# only a field holding a quote, a tab or a line end needs; the bytes of the
# reports are kept as they are.
import csv
import io
import re
import subprocess

BLOCK = 1 << 22
ATOM = re.compile(rb".*:[0-9]+")  # NAME:SERIAL


def columns(line):
    """The names of the fields of a report line (bytes)."""
    fields = line.split(b" ")
    pair = ["residue_1", "residue_2", "distance"]
    if len(fields) == 3:
        return pair
    if len(fields) == 4:
        return ["model"] + pair
    if len(fields) == 5 and ATOM.fullmatch(fields[3]):
        return pair + ["atom_1", "atom_2"]
    if len(fields) == 5:
        return ["residue_1", "residue_2", "count", "fraction", "smallest"]
    if len(fields) == 6:
        return ["model"] + pair + ["atom_1", "atom_2"]
    return ["column_%d" % (k + 1) for k in range(len(fields))]


def row(fields):
    """Fields (bytes) as one line of the table, quoted where they must be."""
    text = io.StringIO()
    csv.writer(text, delimiter="\t", lineterminator="\n").writerow(
        [f.decode("latin-1") for f in fields])
    return text.getvalue().encode("latin-1")


def report_text(path, unpack):
    """The report's text in blocks of whole lines."""
    if unpack is None:
        stream, process = open(path, "rb"), None
    else:
        process = subprocess.Popen(unpack + [path], stdout=subprocess.PIPE)
        stream = process.stdout
    with stream:
        tail = b""
        while True:
            block = stream.read(BLOCK)
            text = tail + block
            end = text.rfind(b"\n") + 1 if block else len(text)
            if end:
                yield text[:end] if text[:end].endswith(b"\n") else text[:end] + b"\n"
            tail = text[end:]
            if not block:
                break
    if process is not None and process.wait() != 0:
        raise RuntimeError("%s could not read %s" % (unpack[0], path))


def first_line(path, unpack):
    for block in report_text(path, unpack):
        return block.split(b"\n", 1)[0]
    return None


def entry_prefix(entry):
    return row([entry.encode("utf-8", "surrogateescape")])[:-1] + b"\t"


def main(entries, reports, logs, unpack, sample, out_path):
    written = []
    for entry, report, log in zip(entries, reports, logs):
        with open(log) as lines:
            if lines.readline().rstrip("\n") == "ok":
                written.append((entry, report))
    # The first line of the reports; where every report is empty (a cutoff
    # no pair is under), the check file's.
    found = next(filter(None, (first_line(report, unpack) for _, report in written)), None)
    sample = found or (sample.encode("utf-8") if sample else None)
    header = columns(sample) if sample else ["residue_1", "residue_2", "distance"]
    with open(out_path, "wb") as out:
        out.write(row([b"entry"] + [name.encode() for name in header]))
        for entry, report in written:
            prefix = entry_prefix(entry)
            for block in report_text(report, unpack):
                if b'"' in block or b"\t" in block or b"\r" in block:
                    entry_field = entry.encode("utf-8", "surrogateescape")
                    out.write(b"".join(row([entry_field] + line.split(b" "))
                                       for line in block[:-1].split(b"\n")))
                else:
                    out.write(prefix + block[:-1].replace(b" ", b"\t")
                              .replace(b"\n", b"\n" + prefix) + b"\n")


main(snakemake.params.entries, snakemake.params.reports, snakemake.input,  # noqa: F821
     snakemake.params.unpack, snakemake.params.sample, snakemake.output[0])  # noqa: F821
