from mem0_service import isolate_client

# mem0 writes into its client directory and reads its analytics switch when it is
# first imported, which happens while test modules are collected.
isolate_client()
