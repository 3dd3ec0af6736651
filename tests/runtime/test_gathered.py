import threading

from oxbel.runtime.gathered import Gathered


def test_the_writer_takes_a_batch_only_while_fewer_than_its_stages_are_under_way():
    # Three batches on their way to the disk (written, pictures synced, lines synced) hold no room of the worker:
    # it still hands a part over. The writer takes it only once the oldest batch is through, so at most a queue's
    # worth of parts waits beside the three batches.
    gathered = Gathered(room=1, batches=3)
    for number in range(1, 4):
        assert gathered.put([("dropped", number), ("part", number)], 1, lambda: True)
        assert gathered.take(64) == [("dropped", number), ("part", number)]
    assert gathered.put([("part", 4)], 1, lambda: True)
    assert not gathered.put([("part", 5)], 1, lambda: False), "a second part found room beside a waiting one"
    taken = []
    writer = threading.Thread(target=lambda: taken.append(gathered.take(64)), daemon=True)
    writer.start()
    writer.join(0.2)
    assert writer.is_alive() and gathered.parts == 4, "a fourth batch was taken while three were under way"
    gathered.through()
    writer.join(5)
    assert taken == [[("part", 4)]] and gathered.parts == 3
