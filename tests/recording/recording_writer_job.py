"""Runs recording_writer_tool on one job and returns its report."""
import json
import subprocess


def run_writer(tool, tmp_path, job):
    job_file = tmp_path / "job.json"
    job_file.write_text(json.dumps(job))
    out = subprocess.run([str(tool), str(job_file)], check=True, capture_output=True, text=True, timeout=120)
    return json.loads(out.stdout)
