# The `failed` rule of workflow/Snakefile: one line "FILE<TAB>MESSAGES" for
# each entry whose log does not start with "ok", in the entries' order.
# A script rather than a `run:` block: Snakemake 7 starts a `run:` job as a
# new snakemake process with the command line's --config values in a shell
# line, where it does not quote them.
with open(snakemake.output[0], "w") as out:
    for path, log in zip(snakemake.params.files, snakemake.input):
        with open(log) as lines:
            status, *messages = lines.read().splitlines() or ["failed"]
        if status != "ok":
            message = " ".join(m.strip() for m in messages if m.strip())
            out.write("%s\t%s\n" % (path, message))
