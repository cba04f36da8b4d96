"""Element base class of the earlier SDK: ``run`` calls ``main``, whose
result it returns. Elements reach the runner's classes through
``corvane.corvane``."""
from corvane.corvane import ElementClient, ElementSocketServer, WebSocketServer  # noqa: F401


class Element:
    def main(self):
        return None

    def run(self):
        return self.main()
