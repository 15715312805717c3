"""Schema generator of the management interface: reads the schema modules
and writes types, visitors, command marshallers and registration, event
emitters and the introspection literal."""
