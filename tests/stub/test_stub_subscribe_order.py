"""A subscription's reply comes before its first push, with pyzmq as the client: features that
push at once from inside the subscribe (initial motor positions, the sign-in status, the state)
still have their subscription id reach the client first."""
import pytest

from stub_client import connected


@pytest.mark.parametrize("feature, payload, first", [
    ("motors", {"operation": "positions", "motor_ids": [1, 2]}, "Initial motor positions"),
    ("auth", {"operation": "get_status"}, None),
    ("system", {"operation": "get_state"}, "Device is connected and operational"),
])
def test_the_subscribe_reply_comes_before_the_first_push(simulator, server, feature, payload, first):
    box = connected(simulator(), server)
    box.pushes.clear()
    reply = box.request(feature, "subscribe_to_operation", payload, transaction_id="sub")
    assert reply["success"] and reply["data"]["subscriptionId"], reply
    assert [m for _, m in box.pushes if m["transactionId"] == "sub"] == [], "a push came before the reply"
    box.wait_pushes(lambda p: any(m["transactionId"] == "sub" for _, m in p), what="the first push")
    push = next(m for _, m in box.pushes if m["transactionId"] == "sub")
    if first:
        assert push["data"]["statusMessage"] == first, push
