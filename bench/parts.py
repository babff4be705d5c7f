"""The case of uploads in parts: the gateway with a part size of its own beside a client that sends the same parts straight
to the store, one at a time, and sums nothing."""

import argparse
import dataclasses
import re
import subprocess
import urllib.parse

import load
from gateway import gateway
from load import Sessions, together
from processes import BenchError, resident_kib
from samples import Sample

# Rows, how the gateway gets the file, and over how many streams (None: curl, announced).
_ROWS = (("up_parts", None), ("up_parts_1", 1), ("up_parts_4", 4))


def _upload_in_parts(session, key, path, part_size):
    """S3 API: CreateMultipartUpload, UploadPart, CompleteMultipartUpload."""
    connection = session.connection
    reply = connection.expect(200, "POST", key, "uploads=", b"")
    upload = urllib.parse.quote(re.search(rb"<UploadId>(.*?)</UploadId>", reply)[1].decode(), safe="")
    parts = []
    with open(path, "rb", buffering=0) as source:
        while content := source.read(part_size):
            number = len(parts) + 1
            status, head, body = connection.request("PUT", key, f"partNumber={number}&uploadId={upload}", content)
            if status != 200:
                raise BenchError(f"part {number}: the store answered {status}: {body[:500]!r}")
            etag = re.search("etag: (.*?)\r", head)[1]
            parts.append(f"<Part><PartNumber>{number}</PartNumber><ETag>{etag}</ETag></Part>")
    commit = f"<CompleteMultipartUpload>{''.join(parts)}</CompleteMultipartUpload>"
    reply = connection.expect(200, "POST", key, f"uploadId={upload}", commit.encode())
    if b"<Error>" in reply:
        raise BenchError(f"the store did not put the parts together: {reply[:500]!r}")


def _check_parts(connection, key, size, part_size):
    """An upload that was not cut would be another measurement."""
    _, head, _ = connection.request("HEAD", key)
    count = -(-size // part_size)
    if count > 1 and f'-{count}"' not in head:
        raise BenchError(f"{key} was not uploaded in {count} parts:\n{head}")


def _copy_command(build, server, key, source, streams):
    url = f"ftp://{server.user}:{server.password}@127.0.0.1:{server.port}{server.folder}/{key}"
    return [build / "bin/zorvan-copy", "--parallel", streams, "--checksum", "none", "--no-progress", source, url]


def _with_parts(options, part_size):
    changed = argparse.Namespace(**vars(options))
    changed.part_size = part_size
    return changed


def parts(bench):
    """One large file in parts: one stream, and extended mode."""
    options = bench.options
    size, part_size, source = options.size, options.multipart_size, bench.file(options.size)
    million = size / 1e6
    with bench.direct() as connection, gateway(bench.work, bench.store, _with_parts(options, part_size)) as server:
        both = dataclasses.replace(bench, contenders=[bench.contenders[0], server])
        for number, contender in both.turns("parts"):
            if contender.name == load.DIRECT:
                key = f"parts-direct-{number}"
                with Sessions(contender, 1) as group:
                    both.turn("up_parts", contender, million,
                              lambda g=group, k=key: g.run(_upload_in_parts, k, source, part_size),
                              lambda k=key: connection.size(k) == size)
                _check_parts(connection, key, size, part_size)
                for row, _ in _ROWS[1:]:
                    bench.add(row, contender, bench.samples["up_parts"][contender.name][-1])
                bench.store.remove_all(key)
                continue
            for row, streams in _ROWS:
                key = f"parts-{row}-{number}"
                command = (server.upload_command(key, source, True) if streams is None
                           else _copy_command(options.build, server, key, source, streams))
                both.settle()
                both.turn(row, contender, million, lambda c=command: together([c]), lambda k=key: connection.size(k) == size)
                _check_parts(connection, key, size, part_size)
                bench.store.remove_all(key)
            sums = subprocess.run([options.build / "bin/zorvan-md5-cost"], check=True, capture_output=True, text=True)
            for row, seconds in zip(("md5_apart", "md5_both"), sums.stdout.split(), strict=True):
                bench.add(row, contender, Sample(float(seconds), 0))
    for row, memory_part, length in (("memory_parts", part_size, size), ("memory_parts_short", part_size, options.session_size),
                                     ("memory_parts_large", 4 * part_size, size)):
        own = bench.file(length)
        for number in range(options.rounds):
            bench.say(f"parts: {row}, round {number + 1} of {options.rounds}")
            with gateway(bench.work, bench.store, _with_parts(options, memory_part)) as server:
                together([server.upload_command(f"parts-memory-{number}", own, True)])
                bench.add(row, server, Sample(resident_kib(server.pids[0], "VmHWM") / 1024, 0))
            bench.store.remove_all("parts-memory-")
