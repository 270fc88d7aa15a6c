"""A CSV file of 60 MB starts in both replay sources: the start reads only its first rows, well inside
the runner's per-call bound, and the rest is read while replaying."""
import pathlib
import uuid

import pytest

from wek_testing import binary, read_json_lines


def big_csv(path, target_bytes=60_000_000):
    line_count = 0
    with path.open("w") as f:
        while f.tell() < target_bytes:
            chunk = "".join(f"{i * 0.5},{-i * 0.25},{i * 4000}\n" for i in range(line_count, line_count + 100_000))
            f.write(chunk)
            line_count += 100_000
    return path


@pytest.mark.parametrize("plugin, config, loaded, key, ahead", [
    ("libcsvsource.so", {"streamIntervalInMs": 20}, "Setup complete", "samples", 1000),
    ("librecordingsource.so", {"fileType": "csv", "streamIntervalInMs": 20}, "CSV file loaded", "rows", 1001),
])
def test_a_60_mb_csv_file_starts_and_replays(executor, tmp_path, wait_for, plugin, config, loaded, key, ahead):
    path = big_csv(tmp_path / "big.csv")
    pipeline = "big" + uuid.uuid4().hex[:8]
    created = executor("create", {"pipelineId": pipeline, "config": {"nodes": [
        {"id": "src", "module_path": str(binary(plugin)), "config": dict(config, fileName=str(path))}], "pipes": []}})
    assert created["success"] is True, created
    try:
        started = executor("start", {"pipelineId": pipeline})
        assert started["success"] is True, started

        def emitted():
            info = executor("info", {"pipelineId": pipeline})["data"]
            return next(n for n in info["nodes"] if n["id"] == "src")["emitted"] >= 3
        wait_for(emitted, timeout=20, what="three blocks")
        assert executor("stop", {"pipelineId": pipeline})["success"] is True
        # The start read only the rows that set the pace, not its two million lines.
        records = read_json_lines(pathlib.Path(created["data"]["logFile"]))
        assert [r["context"][key] for r in records if r["message"] == loaded] == [ahead]
    finally:
        executor("destroy", {"pipelineId": pipeline})
